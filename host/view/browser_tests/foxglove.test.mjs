// The Foxglove server of a real `zemra run --foxglove` with the protocol's reference client
// (@foxglove/ws-protocol over the ws package): the channels are advertised with JSON schemas,
// and a subscriber gets LED frames 512 ms apart in run time, stamped with the run's dates,
// messages, connection figures and the run's statistics; a client that stops reading beside it holds up neither it nor the run's end;
// a pause from the dashboard shows on /run and stops the frames until the run resumes.
import assert from "node:assert/strict";
import fs from "node:fs";
import foxglove from "@foxglove/ws-protocol";
import WebSocket from "ws";
import { eventually, parseArguments, postCommand, startZemra, stopZemra } from "./zemra_run.mjs";

const { FoxgloveClient } = foxglove;
const options = parseArguments(process.argv);
fs.rmSync(options.folder, { recursive: true, force: true });
fs.mkdirSync(options.folder, { recursive: true });

const launchedNs = BigInt(Date.now()) * 1000000n;
const { child, url, said } = await startZemra(options.zemra, options.folder,
                                              ["--web", "0", "--foxglove", "0", "--view", "none", "--for", "120s"],
                                              "Foxglove at");
const web = said().match(/the robot at (\S+)/)[1];
try {
  // Without the subprotocol the server does not take the connection.
  await new Promise(resolve => {
    const plain = new WebSocket(url);
    plain.on("open", () => assert.fail("a connection without foxglove.websocket.v1 was taken"));
    plain.on("error", () => resolve());
    plain.on("close", () => resolve());
  });

  const client = new FoxgloveClient({ ws: new WebSocket(url, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]) });
  let serverInfo = null;
  const channels = new Map();  // topic to channel
  const received = new Map();  // topic to [{ timestamp, payload }]
  const topicOf = new Map();   // subscription id to topic
  client.on("error", error => { throw error; });
  client.on("serverInfo", info => { serverInfo = info; });
  client.on("advertise", advertised => {
    for (const channel of advertised) channels.set(channel.topic, channel);
    for (const topic of ["/leds", "/messages", "/connections", "/stats", "/run"]) {
      topicOf.set(client.subscribe(channels.get(topic).id), topic);
    }
  });
  client.on("message", ({ subscriptionId, timestamp, data }) => {
    const topic = topicOf.get(subscriptionId);
    assert.ok(topic, "a message for subscription " + subscriptionId);
    const payload = JSON.parse(new TextDecoder().decode(data));
    if (!received.has(topic)) received.set(topic, []);
    received.get(topic).push({ timestamp, payload });
  });

  await eventually("the channels advertised", () => channels.size > 0);
  assert.equal(serverInfo?.name, "zemra");
  for (const topic of ["/leds", "/console", "/messages", "/objects", "/connections", "/run", "/stats"]) {
    const channel = channels.get(topic);
    assert.ok(channel, topic + " is advertised");
    assert.equal(channel.encoding, "json");
    assert.equal(channel.schemaEncoding, "jsonschema");
    assert.equal(JSON.parse(channel.schema).type, "object", topic + "'s schema");
  }

  const frames = await eventually("five LED frames", () => {
    const list = received.get("/leds") || [];
    return list.length >= 5 && list;
  });
  // Stamped with dates: the wall clock at the run's start plus the run's clock ("timeNs").
  const epoch = frames[0].timestamp - BigInt(frames[0].payload.timeNs);
  const seenNs = BigInt(Date.now()) * 1000000n;
  assert.ok(launchedNs <= epoch && epoch <= seenNs,
            `the run's start ${epoch} is not between ${launchedNs} and ${seenNs}`);
  for (const { timestamp, payload } of frames) {
    assert.equal(BigInt(payload.timeNs) + epoch, timestamp);
    assert.equal(payload.leds.length, 6);
    assert.ok(payload.leds.every(on => typeof on === "boolean"));
  }
  for (let i = 1; i < frames.length; i++) {
    const apartMs = Number(frames[i].timestamp - frames[i - 1].timestamp) / 1e6;
    assert.ok(Math.abs(apartMs - 512) < 100, "frames " + apartMs + " ms apart");
  }

  // Each message between objects comes decoded; the virtual robot's frame timer is one.
  const timer = await eventually("a timer message", () =>
    (received.get("/messages") || []).find(({ payload }) => payload.receiver === "OVirtualRobot" && payload.kind === "Timer"));
  assert.equal(timer.payload.sender, "kernel");
  assert.equal(BigInt(timer.payload.timeNs) + epoch, timer.timestamp);
  const table = await eventually("a notify counted", () =>
    (received.get("/connections") || []).map(({ payload }) => payload.connections.find(c => c.subject === "lampPulser"))
      .find(c => c && c.joined && c.notifies > 0 && c.observer === "OVirtualRobot"), 60000);
  assert.ok(table.bytes > 0);

  // The run's statistics, counted: the blinker's connection and its messages.
  const stats = await eventually("statistics of the blinker", () =>
    (received.get("/stats") || []).map(({ payload }) => payload).find(p =>
      p.connections.some(c => c.subject === "lampPulser" && c.observer === "OVirtualRobot" && c.notifies > 0 &&
                              c.readies > 0) &&
      p.objects.some(o => o.name === "lampPulser" && o.messagesIn > 0 && o.messagesOut > 0)));
  assert.ok(stats.connections.every(c => c.p50Ns <= c.p99Ns && c.p99Ns <= c.maxNs), JSON.stringify(stats.connections));

  // A client that subscribes to everything and then reads nothing more.
  const stalled = new WebSocket(url, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]);
  await new Promise((resolve, reject) => { stalled.on("open", resolve); stalled.on("error", reject); });
  stalled.on("error", () => {});
  stalled.send(JSON.stringify({ op: "subscribe",
                                subscriptions: [...channels.values()].map((c, i) => ({ id: i + 1, channelId: c.id })) }));
  stalled._socket.pause();
  const framesSoFar = () => (received.get("/leds") || []).length;
  const beside = framesSoFar();
  await eventually("five more frames beside the stalled client", () => framesSoFar() >= beside + 5);

  // Paused from the dashboard (only from its own origin): /run says so and the frames stop.
  assert.equal(await postCommand(web, "pause", { Origin: "http://evil.example" }), 403);
  assert.equal(await postCommand(web, "pause"), 204);
  const runLines = () => (received.get("/run") || []).map(({ payload }) => payload.status);
  await eventually("/run says paused", () => runLines().includes("paused"));
  const atPause = framesSoFar();
  await new Promise(r => setTimeout(r, 1500));
  assert.ok(framesSoFar() <= atPause + 1, "frames while paused: " + (framesSoFar() - atPause));
  const heldAt = framesSoFar();
  assert.equal(await postCommand(web, "resume"), 204);
  await eventually("/run says running", () => runLines().lastIndexOf("running") > runLines().lastIndexOf("paused"));
  await eventually("frames again", () => framesSoFar() >= heldAt + 2);
  const leds = received.get("/leds");
  for (let i = atPause; i < leds.length; i++) {
    const apartMs = Number(leds[i].timestamp - leds[i - 1].timestamp) / 1e6;
    assert.ok(Math.abs(apartMs - 512) < 100, "frames " + apartMs + " ms apart in run time across the pause");
  }

  // The run ends promptly with the stalled client still connected.
  const ending = Date.now();
  await stopZemra(child);
  const tookMs = Date.now() - ending;
  console.log("run's end with a stalled Foxglove client: " + tookMs + " ms");
  assert.ok(tookMs < 10000, "the end took " + tookMs + " ms");
  stalled.terminate();
  client.close();
} finally {
  await stopZemra(child);
}
console.log("foxglove: ok");
