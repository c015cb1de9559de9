// The page's text; it must stay free of anything fetched from elsewhere. One column on a phone,
// cards side by side on a wider screen; nothing is wider than the window.
#include "host/view/web_page.h"

namespace zemra::view {

// Serves the dashboard's document as one compile-time string. Its script holds the picture in page
// variables and opens one event stream: the snapshot event replaces the LED names, states,
// changes, objects and lists, and later events change single parts and redraw what they touch. The
// run's clock moves only through info(), which keeps the largest time seen, so it never turns
// back. Changes that fall behind the eight second window are folded into the baseline, which gives
// an LED's state at the left edge. The buttons only post commands; the paused state comes back
// through the stream.
std::string_view WebPageHtml() {
  // The raw string ends only at its closing delimiter, so quotes and backslashes reach the browser
  // as written. In the snapshot handler order matters: names come before buildHead(), which makes
  // the circles led0, led1 and so on that drawHead() looks up, and problemLines is refilled before
  // drawObjects(), which searches it for each object's quoted name. Six names make three rows a
  // column, at y 50, 105 and 160. With the clock at 10 s the timeline starts at 2 s, and trim()
  // moves older changes into baseline. The end handler closes the source, since an EventSource
  // otherwise reconnects by itself.
  static constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Zemra: the robot</title>
<style>
* { box-sizing: border-box; }
body { font-family: sans-serif; background: #1d1f21; color: #ddd; margin: 0; padding: .75em; }
h1 { font-size: 1.15em; font-weight: normal; margin: 0 0 .4em; }
h2 { font-size: .95em; font-weight: normal; color: #aaa; margin: 0 0 .5em; }
#info { display: flex; flex-wrap: wrap; gap: .3em 1.2em; margin-bottom: .75em; }
#grid { display: grid; gap: .75em; grid-template-columns: repeat(auto-fit, minmax(min(100%, 26em), 1fr)); }
section { background: #26282b; border-radius: 6px; padding: .6em; min-width: 0; }
.wide { grid-column: 1 / -1; }
ul { list-style: none; margin: 0; padding: 0; }
li { padding: .2em 0; border-bottom: 1px solid #333; overflow-wrap: anywhere; }
.mono, #console, #problems, #messages { font-family: monospace; font-size: .85em; }
.badge { display: inline-block; padding: 0 .45em; border-radius: 3px; font-size: .8em; margin-left: .4em; }
.loaded { background: #44515e; } .started { background: #2e7d32; } .stopped { background: #6d5d1f; }
.crashed { background: #b71c1c; } .ended { background: #555; }
.joined { background: #2e7d32; } .unjoined { background: #6d5d1f; }
.figures { color: #aaa; font-size: .85em; }
.objproblem { color: #ff8080; font-size: .85em; }
#problems { white-space: pre-wrap; color: #ff6060; overflow-wrap: anywhere; }
#console { white-space: pre-wrap; overflow-wrap: anywhere; background: #111; padding: .5em;
           height: 12em; overflow-y: auto; }
#messages { max-height: 18em; overflow-y: auto; }
#messages li { display: flex; flex-wrap: wrap; gap: 0 .6em; }
#messages .t { color: #888; } #messages .k { color: #8fc0ff; } #messages .n { color: #aaa; }
#head { width: 100%; max-width: 360px; height: auto; display: block; margin: 0 auto; }
canvas { background: #111; display: block; width: 100%; height: 210px; }
#controls { display: flex; gap: .4em; }
button { background: #3a3d41; color: #ddd; border: 1px solid #666; border-radius: 4px; padding: .15em .7em; font: inherit; }
button:disabled { opacity: .4; }
#paused { background: #8a6d00; color: #fff; display: none; }
body[data-paused="1"] #paused { display: inline-block; }
body[data-paused="1"] #clock { color: #ffca28; }
#warnings li { color: #ffca28; font-family: monospace; font-size: .85em; }
.stat { display: flex; flex-wrap: wrap; gap: 0 .8em; }
</style>
</head>
<body>
<h1>Zemra: the robot</h1>
<div id="info"><span id="status">connecting</span><span><span id="clock">0.000 s</span><span id="paused" class="badge">paused</span></span>
<span id="vectors">vectors 0</span><span id="power">power ?</span><span id="count">messages 0</span>
<span id="controls"><button id="pause">pause</button><button id="resume">resume</button><button id="step">step</button></span></div>
<div id="grid">
<section><h2>Head</h2>
<svg id="head" width="360" height="190" viewBox="0 0 360 190">
  <rect x="20" y="10" width="320" height="170" rx="70" fill="#3a3d41" stroke="#888"/>
  <g id="leds"></g>
</svg></section>
<section><h2>Objects</h2><ul id="objects"></ul></section>
<section class="wide"><h2>LEDs over the run's clock</h2><canvas id="timeline"></canvas></section>
<section><h2>Connections (subject &rarr; observer)</h2><ul id="connections"></ul></section>
<section><h2>Messages, newest first</h2><ul id="messages"></ul></section>
<section><h2>Statistics, counted (ready&rarr;notify ms p50/p99/max)</h2><ul id="stats"><li class="figures">none yet</li></ul></section>
<section><h2>Objects' messages and warnings</h2><ul id="objstats"></ul><ul id="warnings"></ul></section>
<section class="wide"><h2>Console</h2><div id="problems"></div><div id="console"></div></section>
</div>
<script>
"use strict";
const windowNs = 8e9;  // the timeline shows the last eight seconds of the run's clock
const keptMessages = 80;
let names = [], leds = [], changes = [], baseline = [], nowNs = 0;
let objects = new Map(), problemLines = [];
const svg = "http://www.w3.org/2000/svg";
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}
function short(name) { const i = name.lastIndexOf(":"); return i >= 0 && i + 1 < name.length ? name.slice(i + 1) : name; }
function seconds(ns) { return (ns / 1e9).toFixed(3) + " s"; }
function buildHead() {
  const g = document.getElementById("leds");
  g.textContent = "";
  const rows = Math.ceil(names.length / 2);
  names.forEach((name, i) => {
    const col = i < rows ? 0 : 1, row = i < rows ? i : i - rows;
    const x = col ? 250 : 110, y = 50 + row * (110 / Math.max(rows - 1, 1));
    const c = document.createElementNS(svg, "circle");
    c.setAttribute("cx", x); c.setAttribute("cy", y); c.setAttribute("r", 14);
    c.setAttribute("id", "led" + i); c.setAttribute("stroke", "#999");
    const t = document.createElementNS(svg, "text");
    t.setAttribute("x", col ? x + 22 : x - 22); t.setAttribute("y", y + 5);
    t.setAttribute("text-anchor", col ? "start" : "end"); t.setAttribute("fill", "#ccc");
    t.textContent = short(name);
    g.appendChild(c); g.appendChild(t);
  });
}
function drawHead() {
  leds.forEach((on, i) => {
    const c = document.getElementById("led" + i);
    if (c) { c.setAttribute("fill", on ? "#ff4040" : "#202020"); c.dataset.on = on ? "1" : "0"; }
  });
}
function drawTimeline() {
  const cv = document.getElementById("timeline"), ratio = window.devicePixelRatio || 1;
  const w = cv.clientWidth, h = cv.clientHeight;
  if (cv.width !== Math.round(w * ratio)) { cv.width = Math.round(w * ratio); cv.height = Math.round(h * ratio); }
  const ctx = cv.getContext("2d");
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, w, h);
  const axis = 22, left = 34, n = Math.max(names.length, 1), rowH = (h - axis) / n;
  const start = Math.max(0, nowNs - windowNs);
  const x = t => left + (w - left) * (t - start) / windowNs;
  // The time axis: a tick every second of the run's clock, labelled.
  ctx.strokeStyle = "#444"; ctx.fillStyle = "#999"; ctx.font = "11px sans-serif"; ctx.textAlign = "center";
  const step = w < 500 ? 2e9 : 1e9;
  for (let t = Math.ceil(start / step) * step; t <= start + windowNs; t += step) {
    ctx.beginPath(); ctx.moveTo(x(t), 0); ctx.lineTo(x(t), h - axis + 4); ctx.stroke();
    if (x(t) < w - 14) ctx.fillText((t / 1e9).toFixed(0) + " s", x(t), h - 6);
  }
  ctx.textAlign = "left";
  for (let i = 0; i < names.length; i++) {
    ctx.fillStyle = "#ccc"; ctx.font = "12px sans-serif";
    ctx.fillText(short(names[i]), 4, i * rowH + rowH / 2 + 4);
    // Walk this LED's changes; the state before the first one shown is the baseline's.
    let value = baseline[i] || 0, from = start;
    ctx.fillStyle = "#ff4040";
    for (const [t, index, v] of changes) {
      if (index !== i) continue;
      if (t <= start) { value = v; continue; }
      if (value) ctx.fillRect(x(from), i * rowH + 3, x(t) - x(from), rowH - 6);
      value = v; from = t;
    }
    if (value) ctx.fillRect(x(from), i * rowH + 3, x(nowNs) - x(from), rowH - 6);
  }
}
function trim() {
  const start = nowNs - windowNs;
  while (changes.length && changes[0][0] < start) {
    const [, i, v] = changes.shift(); baseline[i] = v;
  }
}
function info(s) {
  const before = nowNs;
  nowNs = Math.max(nowNs, s.timeNs || 0);
  if (nowNs > before) { trim(); drawTimeline(); }
  document.getElementById("clock").textContent = seconds(nowNs);
  if (s.vectors !== undefined) document.getElementById("vectors").textContent = "vectors " + s.vectors;
  if (s.power !== undefined) document.getElementById("power").textContent = "power " + s.power;
  if (s.status !== undefined) document.getElementById("status").textContent = s.status;
  if (s.paused !== undefined) paused(s.paused);
}
// An object's problems are the problem lines that name it, quoted as the kernel writes them.
function drawObjects() {
  const list = document.getElementById("objects");
  list.textContent = "";
  for (const [name, state] of objects) {
    const li = el("li");
    li.dataset.name = name; li.dataset.state = state;
    li.appendChild(el("span", "mono", name));
    li.appendChild(el("span", "badge " + state, state));
    for (const line of problemLines) {
      if (line.includes("\"" + name + "\"")) li.appendChild(el("div", "objproblem", line));
    }
    list.appendChild(li);
  }
}
function drawConnections(table) {
  const list = document.getElementById("connections");
  list.textContent = "";
  if (!table.length) list.appendChild(el("li", "figures", "none yet"));
  for (const c of table) {
    const li = el("li");
    li.dataset.subject = c.subject; li.dataset.observer = c.observer;
    li.dataset.joined = c.joined ? "1" : "0";
    li.dataset.notifies = c.notifies; li.dataset.readies = c.readies; li.dataset.bytes = c.bytes;
    li.appendChild(el("span", "mono", c.subject + " \u2192 " + c.observer));
    li.appendChild(el("span", "badge " + (c.joined ? "joined" : "unjoined"), c.joined ? "joined" : "not joined"));
    li.appendChild(el("div", "figures", c.name));
    li.appendChild(el("div", "figures", "notifies " + c.notifies + " \u00b7 readies " + c.readies +
                                      " \u00b7 " + c.bytes + " bytes"));
    list.appendChild(li);
  }
}
function addMessages(list, count) {
  const box = document.getElementById("messages");
  for (const m of list) {
    const li = el("li");
    li.appendChild(el("span", "t", seconds(m.timeNs)));
    li.appendChild(el("span", "", m.from + " \u2192 " + m.to));
    li.appendChild(el("span", "k", m.kind));
    li.appendChild(el("span", "n", m.size + " B"));
    box.insertBefore(li, box.firstChild);
  }
  while (box.childNodes.length > keptMessages) box.removeChild(box.lastChild);
  document.getElementById("count").textContent = "messages " + count;
}
function ms(ns) { return (ns / 1e6).toFixed(3); }
function drawStats(st) {
  if (!st) return;
  const list = document.getElementById("stats");
  list.textContent = "";
  for (const c of st.connections) {
    const li = el("li");
    li.dataset.subject = c.subject; li.dataset.observer = c.observer;
    li.dataset.notifies = c.notifies; li.dataset.readies = c.readies; li.dataset.p99 = c.p99Ns;
    li.appendChild(el("div", "mono", c.subject + ":" + c.subjectSelector + " → " + c.observer + ":" + c.observerSelector));
    const f = el("div", "figures stat");
    for (const text of ["notifies " + c.notifies, "readies " + c.readies, c.regions + " regions",
                        c.bytes + " bytes", "dropped " + c.dropped,
                        c.latencySamples ? ms(c.p50Ns) + "/" + ms(c.p99Ns) + "/" + ms(c.maxNs) + " ms" : "no latency yet",
                        "longest not ready " + ms(c.longestNotReadyNs) + " ms"]) f.appendChild(el("span", "", text));
    li.appendChild(f);
    list.appendChild(li);
  }
  if (!st.connections.length) list.appendChild(el("li", "figures", "no connection yet"));
  const objs = document.getElementById("objstats");
  objs.textContent = "";
  for (const o of st.objects) {
    const li = el("li", "stat");
    li.dataset.name = o.name; li.dataset.in = o.messagesIn; li.dataset.out = o.messagesOut;
    li.appendChild(el("span", "mono", o.name));
    li.appendChild(el("span", "figures", "in " + o.messagesIn + " · out " + o.messagesOut +
                                         " · handlers " + ms(o.handlerNs) + " ms"));
    objs.appendChild(li);
  }
  const k = st.checks;
  objs.appendChild(el("li", "figures", "checks: not joined " + k.unjoined + " · stalled " + k.stalled +
                                       " · dropping " + k.dropping));
}
function warningLine(text) { document.getElementById("warnings").appendChild(el("li", "", text)); }
function paused(on) {
  document.body.dataset.paused = on ? "1" : "0";
  document.getElementById("pause").disabled = on;
  document.getElementById("resume").disabled = !on;
}
for (const command of ["pause", "resume", "step"]) {
  document.getElementById(command).addEventListener("click", () => fetch("/" + command, { method: "POST" }));
}
function problemLine(text) {
  problemLines.push(text);
  document.getElementById("problems").textContent += "!! " + text + "\n";
}
function consoleLine(c) {
  const box = document.getElementById("console");
  box.textContent += "[" + c.object + "] " + c.text + "\n";
  box.scrollTop = box.scrollHeight;
}
const source = new EventSource("/events");
source.addEventListener("snapshot", e => {
  const s = JSON.parse(e.data);
  names = s.names; leds = s.leds.slice(); baseline = s.baseline.slice(); changes = s.changes;
  buildHead(); info(s); drawHead(); trim(); drawTimeline();
  document.getElementById("console").textContent = "";
  s.console.forEach(consoleLine);
  document.getElementById("problems").textContent = "";
  problemLines = [];
  s.problemLines.forEach(problemLine);
  objects = new Map(s.objects.map(o => [o.name, o.state]));
  drawObjects(); drawConnections(s.connections);
  document.getElementById("messages").textContent = "";
  addMessages(s.messages, s.messageCount);
  document.getElementById("warnings").textContent = "";
  s.warnings.forEach(warningLine);
  drawStats(s.stats);
});
source.addEventListener("stats", e => drawStats(JSON.parse(e.data)));
source.addEventListener("warning", e => warningLine(JSON.parse(e.data).text));
source.addEventListener("led", e => {
  const c = JSON.parse(e.data);
  leds[c.index] = c.value; changes.push([c.timeNs, c.index, c.value]);
  info(c); drawHead(); drawTimeline();
});
source.addEventListener("info", e => info(JSON.parse(e.data)));
source.addEventListener("problem", e => {
  const p = JSON.parse(e.data); info(p); problemLine(p.text); drawObjects();
});
source.addEventListener("console", e => { const c = JSON.parse(e.data); info(c); consoleLine(c); });
source.addEventListener("object", e => {
  const o = JSON.parse(e.data); info(o); objects.set(o.name, o.state); drawObjects();
});
source.addEventListener("connections", e => { const c = JSON.parse(e.data); info(c); drawConnections(c.connections); });
source.addEventListener("messages", e => {
  const m = JSON.parse(e.data);
  addMessages(m.messages, m.count);
  if (m.messages.length) info({timeNs: m.messages[m.messages.length - 1].timeNs});
});
source.addEventListener("end", e => {
  info(JSON.parse(e.data));
  const status = document.getElementById("status");
  status.textContent = status.textContent.startsWith("problem") ? "run over, " + status.textContent : "run over";
  for (const command of ["pause", "resume", "step"]) document.getElementById(command).disabled = true;
  source.close();
});
source.onerror = () => { document.getElementById("status").textContent = "disconnected"; };
window.addEventListener("resize", drawTimeline);
</script>
</body>
</html>
)html";
  // The view points into a literal with static storage, so it stays valid for the whole program
  // and a caller may keep it without a copy. Being constexpr, it is set before any server worker
  // can ask for it. Its size leaves out the literal's closing null, so a body built from it has
  // just the document's bytes.
  return kPage;
}

}  // namespace zemra::view
