// The page's text; it must stay free of anything fetched from elsewhere.
#include "host/view/web_page.h"

namespace zemra::view {

std::string_view WebPageHtml() {
  static constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Zemra: the robot's LEDs</title>
<style>
body { font-family: sans-serif; background: #1d1f21; color: #ddd; margin: 1.5em; }
h1 { font-size: 1.2em; font-weight: normal; }
#info span { margin-right: 1.5em; }
#problems { font-family: monospace; white-space: pre-wrap; color: #ff6060; }
#console { font-family: monospace; white-space: pre-wrap; background: #111; padding: .5em;
           height: 12em; overflow-y: auto; }
canvas { background: #111; display: block; margin: 1em 0; }
</style>
</head>
<body>
<h1>Zemra: the robot's head</h1>
<div id="info"><span id="status">connecting</span><span id="clock">0.000 s</span>
<span id="vectors">vectors 0</span><span id="power">power ?</span></div>
<svg id="head" width="360" height="190" viewBox="0 0 360 190">
  <rect x="20" y="10" width="320" height="170" rx="70" fill="#3a3d41" stroke="#888"/>
  <g id="leds"></g>
</svg>
<canvas id="timeline" width="900" height="200"></canvas>
<div id="problems"></div>
<div id="console"></div>
<script>
"use strict";
const windowNs = 8e9;  // the timeline shows the last eight seconds of the run's clock
let names = [], leds = [], changes = [], nowNs = 0;
const svg = "http://www.w3.org/2000/svg";
function short(name) { const i = name.lastIndexOf(":"); return i >= 0 && i + 1 < name.length ? name.slice(i + 1) : name; }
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
    if (c) c.setAttribute("fill", on ? "#ff4040" : "#202020");
  });
}
function drawTimeline() {
  const cv = document.getElementById("timeline"), ctx = cv.getContext("2d");
  ctx.clearRect(0, 0, cv.width, cv.height);
  const n = Math.max(names.length, 1), rowH = cv.height / n, left = 60;
  const start = Math.max(0, nowNs - windowNs);
  const x = t => left + (cv.width - left) * (t - start) / windowNs;
  for (let i = 0; i < names.length; i++) {
    ctx.fillStyle = "#ccc"; ctx.font = "12px sans-serif";
    ctx.fillText(short(names[i]), 8, i * rowH + rowH / 2 + 4);
    // Walk this LED's changes; the state before the first one shown is the baseline's.
    let value = baseline[i] || 0, from = start;
    ctx.fillStyle = "#ff4040";
    for (const [t, index, v] of changes) {
      if (index !== i) continue;
      if (t <= start) { value = v; continue; }
      if (value) ctx.fillRect(x(from), i * rowH + 4, x(t) - x(from), rowH - 8);
      value = v; from = t;
    }
    if (value) ctx.fillRect(x(from), i * rowH + 4, x(nowNs) - x(from), rowH - 8);
  }
}
let baseline = [];
function trim() {
  const start = nowNs - windowNs;
  while (changes.length && changes[0][0] < start) {
    const [, i, v] = changes.shift(); baseline[i] = v;
  }
}
function info(s) {
  nowNs = Math.max(nowNs, s.timeNs);
  document.getElementById("clock").textContent = (nowNs / 1e9).toFixed(3) + " s";
  if (s.vectors !== undefined) document.getElementById("vectors").textContent = "vectors " + s.vectors;
  if (s.power !== undefined) document.getElementById("power").textContent = "power " + s.power;
  if (s.status !== undefined) document.getElementById("status").textContent = s.status;
}
function problemLine(text) {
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
  s.problemLines.forEach(problemLine);
});
source.addEventListener("led", e => {
  const c = JSON.parse(e.data);
  leds[c.index] = c.value; changes.push([c.timeNs, c.index, c.value]);
  info(c); drawHead(); trim(); drawTimeline();
});
source.addEventListener("info", e => { info(JSON.parse(e.data)); trim(); drawTimeline(); });
source.addEventListener("problem", e => { const p = JSON.parse(e.data); info(p); problemLine(p.text); });
source.addEventListener("console", e => { const c = JSON.parse(e.data); info(c); consoleLine(c); });
source.addEventListener("end", e => {
  info(JSON.parse(e.data));
  const status = document.getElementById("status");
  status.textContent = status.textContent.startsWith("problem") ? "run over, " + status.textContent : "run over";
  source.close();
});
source.onerror = () => { document.getElementById("status").textContent = "disconnected"; };
</script>
</body>
</html>
)html";
  return kPage;
}

}  // namespace zemra::view
