// A real `zemra run` for the browser and Foxglove tests: started with the given options, its
// address read from the line it writes on the standard error, stopped with SIGINT.
import { spawn } from "node:child_process";
import assert from "node:assert/strict";
import http from "node:http";

// Command line: --zemra PATH --folder DIR, and what else a test takes (--chromium PATH,
// --crash-image PATH).
export function parseArguments(argv) {
  const options = {};
  for (let i = 2; i + 1 < argv.length; i += 2) options[argv[i].replace(/^--/, "")] = argv[i + 1];
  assert.ok(options.zemra, "--zemra PATH is needed");
  assert.ok(options.folder, "--folder DIR is needed");
  return options;
}

// Resolves with { child, url, said } once the line "zemra: <label> <url>" came; said() is all
// the standard error so far.
export function startZemra(zemraPath, folder, args, label) {
  const child = spawn(zemraPath, ["run", ...args], { cwd: folder, stdio: ["ignore", "pipe", "pipe"] });
  let errText = "";
  child.stdout.resume();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("zemra said no address: " + errText)), 30000);
    child.stderr.on("data", chunk => {
      errText += chunk;
      const found = errText.match(new RegExp("zemra: " + label + " (\\S+)"));
      if (found) {
        clearTimeout(timer);
        resolve({ child, url: found[1], said: () => errText });
      }
    });
    child.on("exit", code => reject(new Error("zemra ended (" + code + ") before its address: " + errText)));
  });
}

export function stopZemra(child) {
  return new Promise(resolve => {
    if (child.exitCode !== null) return resolve(child.exitCode);
    child.on("exit", code => resolve(code));
    child.kill("SIGINT");
  });
}

// A POST of the run's command to the dashboard at url, with the given headers; the status.
export function postCommand(url, command, headers = {}) {
  const { hostname, port } = new URL(url);
  return new Promise((resolve, reject) => {
    const request = http.request({ host: hostname, port, path: "/" + command, method: "POST", headers },
                                 response => { response.resume(); resolve(response.statusCode); });
    request.on("error", reject);
    request.end();
  });
}

// Polls check() until it returns a truthy value or the generous bound runs out.
export async function eventually(what, check, boundMs = 30000) {
  const end = Date.now() + boundMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error("never happened: " + what);
    await new Promise(r => setTimeout(r, 100));
  }
}
