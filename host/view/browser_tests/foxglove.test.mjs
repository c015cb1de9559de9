// The Foxglove server of a real `zemra run --foxglove` with the protocol's reference client
// (@foxglove/ws-protocol over the ws package): the channels are advertised with JSON schemas,
// and a subscriber gets LED frames 512 ms apart in run time, messages and connection figures.
import assert from "node:assert/strict";
import fs from "node:fs";
import foxglove from "@foxglove/ws-protocol";
import WebSocket from "ws";
import { eventually, parseArguments, startZemra, stopZemra } from "./zemra_run.mjs";

const { FoxgloveClient } = foxglove;
const options = parseArguments(process.argv);
fs.rmSync(options.folder, { recursive: true, force: true });
fs.mkdirSync(options.folder, { recursive: true });

const { child, url } = await startZemra(options.zemra, options.folder,
                                        ["--foxglove", "0", "--view", "none", "--for", "120s"], "Foxglove at");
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
    for (const topic of ["/leds", "/messages", "/connections"]) {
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
  for (const topic of ["/leds", "/console", "/messages", "/objects", "/connections", "/run"]) {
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
  for (const { timestamp, payload } of frames) {
    assert.equal(BigInt(payload.timeNs), timestamp);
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
  assert.equal(BigInt(timer.payload.timeNs), timer.timestamp);
  const table = await eventually("a notify counted", () =>
    (received.get("/connections") || []).map(({ payload }) => payload.connections.find(c => c.subject === "lampPulser"))
      .find(c => c && c.joined && c.notifies > 0 && c.observer === "OVirtualRobot"), 60000);
  assert.ok(table.bytes > 0);
  client.close();
} finally {
  await stopZemra(child);
}
console.log("foxglove: ok");
