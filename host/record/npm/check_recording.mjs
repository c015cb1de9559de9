// Reads a recording with the format's reference reader, as a user's tools would, and prints
// what it found as one JSON object for the test to compare with zemra's own reader. Exits 1
// with a line on stderr when the file is not what a recording must be.
//   node check_recording.mjs FILE.mcap
import { open } from "node:fs/promises";
import { crc32 } from "node:zlib";
import { McapIndexedReader, McapStreamReader } from "@mcap/core";

function fail(line) {
  console.error(`check_recording: ${line}`);
  process.exit(1);
}

const path = process.argv[2];
const handle = await open(path, "r");
const readable = {
  size: async () => BigInt((await handle.stat()).size),
  read: async (offset, length) => {
    const buffer = new Uint8Array(Number(length));
    await handle.read(buffer, 0, Number(length), Number(offset));
    return buffer;
  },
};

// The indexed reader checks the summary's CRC as it opens, each chunk's as it reads.
const reader = await McapIndexedReader.Initialize({ readable });
const topics = {};
for (const channel of reader.channelsById.values()) {
  const schema = reader.schemasById.get(channel.schemaId);
  topics[channel.topic] = {
    messageEncoding: channel.messageEncoding,
    schemaEncoding: schema ? schema.encoding : "",
    count: 0,
  };
}
const byId = (id) => reader.channelsById.get(id).topic;
let last = -1n;
const ledTimes = [];
// Log times are dates: each JSON message's log time less its own run time ("timeNs") is one
// epoch, the date at which the run began.
const epochs = new Set();
for await (const message of reader.readMessages({ validateCrcs: true })) {
  const topic = byId(message.channelId);
  topics[topic].count += 1;
  if (message.logTime < last) fail("messages out of log time order");
  last = message.logTime;
  if (topics[topic].messageEncoding === "json") {
    const payload = JSON.parse(new TextDecoder().decode(message.data));
    if (payload.timeNs !== undefined) epochs.add(message.logTime - BigInt(payload.timeNs));
  }
  if (topic === "/leds") ledTimes.push(message.logTime);
}
if (epochs.size !== 1) fail(`the messages' log times less their run times give ${epochs.size} epochs`);
const [epoch] = epochs;
if (epoch < 946684800n * 1000000000n) fail(`log times start before 2000: ${epoch}`);
if (reader.statistics === undefined) fail("no statistics in the summary");
const total = Object.values(topics).reduce((sum, t) => sum + t.count, 0);
if (BigInt(total) !== reader.statistics.messageCount) fail("statistics disagree with the messages");

// Seeking by time: the LED frames of the middle third, through the chunk and message indexes.
const from = ledTimes[Math.floor(ledTimes.length / 3)];
const to = ledTimes[Math.floor((2 * ledTimes.length) / 3)];
const seeked = [];
for await (const m of reader.readMessages({ topics: ["/leds"], startTime: from, endTime: to })) {
  seeked.push(m.logTime);
}
const expected = ledTimes.filter((t) => t >= from && t <= to);
if (seeked.length !== expected.length || seeked.some((t, i) => t !== expected[i])) {
  fail(`seeking ${from}..${to} gave ${seeked.length} LED frames, not ${expected.length}`);
}

// The whole file streamed, every chunk's CRC checked; the data section's CRC by hand, since
// neither reader checks it.
const bytes = new Uint8Array(Number(await readable.size()));
await handle.read(bytes, 0, bytes.length, 0);
await handle.close();
const stream = new McapStreamReader({ validateCrcs: true });
stream.append(bytes);
let streamed = 0;
let dataEnd;
for (let record; (record = stream.nextRecord()); ) {
  if (record.type === "Message") streamed += 1;
  if (record.type === "DataEnd") dataEnd = record;
}
if (!stream.done()) fail("the stream reader did not reach the end of the file");
if (streamed !== total) fail(`the stream reader found ${streamed} messages, not ${total}`);
const summaryStart = Number(reader.footer.summaryStart);
const dataCrc = crc32(bytes.subarray(0, summaryStart - 13));
if (dataEnd === undefined || dataEnd.dataSectionCrc !== dataCrc) fail("data section CRC mismatch");

console.log(JSON.stringify({ topics, chunks: reader.chunkIndexes.length, seeked: seeked.length,
                              epochNs: String(epoch) }));
