// The dashboard in a real browser (the system's chromium, headless, through puppeteer-core)
// against a real `zemra run --web`: the DOM follows the run (the run's statistics too), the pause
// button stops the clock and the LEDs and resume goes on, nothing scrolls sideways at 380 px,
// and 200 idle connections do not keep a browser from loading the page.
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import puppeteer from "puppeteer-core";
import { eventually, parseArguments, startZemra, stopZemra } from "./zemra_run.mjs";

const options = parseArguments(process.argv);
fs.rmSync(options.folder, { recursive: true, force: true });
fs.mkdirSync(options.folder, { recursive: true });

const { child, url } = await startZemra(options.zemra, options.folder,
                                        ["--web", "0", "--view", "plain", "--for", "120s"], "the robot at");
const port = Number(new URL(url).port);
const flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--user-data-dir=" + path.join(options.folder, "profile")];
if (process.getuid && process.getuid() === 0) flags.push("--no-sandbox");
const browser = await puppeteer.launch({ executablePath: options.chromium, headless: true, args: flags });
const idle = [];
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1100, height: 1000 });
  await page.goto(url, { waitUntil: "domcontentloaded" });

  // Every object is listed with its state, and the blinker gets to started.
  const objects = () => page.$$eval("#objects li", items => items.map(li => [li.dataset.name, li.dataset.state]));
  await eventually("the blinker started", async () =>
    (await objects()).some(([name, state]) => name === "lampPulser" && state === "started"));
  const listed = new Map(await objects());
  for (const name of ["OServiceManager", "OVirtualRobot", "OPowerManager", "OSystemLogger", "lampPulser"]) {
    assert.ok(listed.has(name), name + " is listed: " + JSON.stringify([...listed]));
  }

  // The LEDs change as the page watches.
  const ledStates = () => page.$$eval("#leds circle", cs => cs.map(c => c.dataset.on).join(""));
  const seen = new Set([await ledStates()]);
  await eventually("the LEDs changed twice", async () => { seen.add(await ledStates()); return seen.size >= 3; });

  // The blinker's connection is joined and its figures grow.
  const figures = () => page.$$eval("#connections li[data-subject]", items =>
    items.map(li => ({ subject: li.dataset.subject, observer: li.dataset.observer, joined: li.dataset.joined,
                       notifies: Number(li.dataset.notifies), bytes: Number(li.dataset.bytes) })));
  const first = await eventually("a joined connection", async () =>
    (await figures()).find(c => c.subject === "lampPulser" && c.observer === "OVirtualRobot" && c.joined === "1"));
  await eventually("the connection's figures grew", async () =>
    (await figures()).some(c => c.subject === "lampPulser" && c.notifies > first.notifies && c.bytes > first.bytes));
  const messages = await page.$$eval("#messages li", items => items.map(li => li.textContent));
  assert.ok(messages.some(m => m.includes("lampPulser \u2192 OVirtualRobot") && m.includes("MsgNotify")),
            "the timeline shows the notify: " + messages.slice(0, 5).join(" | "));

  // The statistics, counted on the tap, grow as the run goes.
  const statFigures = () => page.$$eval("#stats li[data-subject]", items => items
    .filter(li => li.dataset.subject === "lampPulser" && li.dataset.observer === "OVirtualRobot")
    .map(li => ({ notifies: Number(li.dataset.notifies), readies: Number(li.dataset.readies) })));
  const counted = await eventually("the blinker's statistics", async () => (await statFigures()).find(f => f.notifies > 0));
  await eventually("the statistics grew", async () => (await statFigures()).some(f => f.notifies > counted.notifies));
  assert.ok(await page.$$eval("#objstats li[data-name]", items =>
    items.some(li => li.dataset.name === "lampPulser" && Number(li.dataset.out) > 0)));

  // Pause: the clock and the LEDs stand still; a step goes to the next frame; resume goes on.
  const clock = () => page.$eval("#clock", e => e.textContent);
  const isPaused = () => page.evaluate(() => document.body.dataset.paused === "1");
  await page.click("#pause");
  await eventually("the page shows the pause", isPaused);
  const heldClock = await clock(), heldLeds = await ledStates();
  await new Promise(r => setTimeout(r, 1500));
  assert.equal(await clock(), heldClock, "the clock while paused");
  assert.equal(await ledStates(), heldLeds, "the LEDs while paused");
  assert.equal(await page.$eval("#status", e => e.textContent), "paused");
  await page.screenshot({ path: path.join(options.folder, "dashboard.png") });
  await page.click("#step");
  await eventually("a step to the next frame", async () => (await clock()) !== heldClock && await isPaused());
  await page.click("#resume");
  await eventually("the page shows the run going on", async () => !(await isPaused()));
  const resumedAt = await clock();
  await eventually("the clock goes on", async () => (await clock()) !== resumedAt);

  // At 380 px nothing scrolls sideways.
  await page.setViewport({ width: 380, height: 800 });
  await page.reload({ waitUntil: "domcontentloaded" });
  await eventually("the narrow page filled in", async () => (await objects()).length > 0);
  const width = await page.evaluate(() => Math.max(document.documentElement.scrollWidth, document.body.scrollWidth));
  assert.ok(width <= 380, "scrollWidth " + width + " at 380 px");
  // Nor is anything cut off at the right instead.
  const sticksOut = await page.$$eval("body *", all => all.filter(e => e.getBoundingClientRect().right > 380.5)
    .map(e => e.tagName + "#" + e.id));
  assert.deepEqual(sticksOut, []);
  await page.screenshot({ path: path.join(options.folder, "dashboard-380.png"), fullPage: true });

  // 200 idle connections, and a new page still loads; a load without them is the floor.
  const load = async () => {
    const fresh = await browser.newPage();
    const started = Date.now();
    await fresh.goto(url, { waitUntil: "domcontentloaded", timeout: 2000 });
    await fresh.waitForSelector("#objects li", { timeout: Math.max(1, 2000 - (Date.now() - started)) });
    const took = Date.now() - started;
    await fresh.close();
    return took;
  };
  const floorMs = await load();
  for (let i = 0; i < 200; i++) {
    idle.push(await new Promise((resolve, reject) => {
      const socket = net.connect(port, "127.0.0.1", () => resolve(socket));
      socket.on("error", reject);
    }));
  }
  const loadMs = await load();
  console.log("page load with 200 idle connections open: " + loadMs + " ms; without: " + floorMs +
              " ms (ratio " + (loadMs / Math.max(floorMs, 1)).toFixed(2) + ")");
} finally {
  for (const socket of idle) socket.destroy();
  await stopZemra(child);
}

// An object that crashes shows as crashed, with its problem under it, while the run goes on.
try {
  const crashing = await startZemra(options.zemra, options.folder,
                                    [options["crash-image"], "--web", "0", "--view", "plain", "--for", "120s"],
                                    "the robot at");
  try {
    const page = await browser.newPage();
    await page.goto(crashing.url, { waitUntil: "domcontentloaded" });
    const crashed = await eventually("the crash shown", () => page.$$eval("#objects li", items => {
      const li = items.find(i => i.dataset.name === "crash_on_start" && i.dataset.state === "crashed");
      return li && li.querySelector(".objproblem")?.textContent;
    }));
    assert.match(crashed, /"crash_on_start" crashed with signal/);
    const others = await page.$$eval("#objects li", items => items.map(i => i.dataset.state));
    assert.ok(others.filter(state => state === "started").length >= 5, others.join(" "));
  } finally {
    await stopZemra(crashing.child);
  }
} finally {
  await browser.close();
}
console.log("dashboard: ok");
