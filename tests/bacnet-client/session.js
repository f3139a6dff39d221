// A long-lived BACnet/IP client for the tests and benchmarks (tests/e2e/harness/bacnet_peer.h):
// one JSON request per line on stdin, one JSON line of outcome on stdout. Times are
// process.hrtime in microseconds: CLOCK_MONOTONIC, the clock of the caller and of the
// simulator's transcript, so the three compare directly.
'use strict';
const readline = require('readline');
const Bacnet = require('@bacnet-js/client');
const Client = Bacnet.default || Bacnet;

const args = JSON.parse(process.argv[2] || '{}');
const client = new Client({ port: 47808, broadcastAddress: args.broadcast, apduTimeout: 4000 });
const nowUs = () => Number(process.hrtime.bigint() / 1000n);
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');

// I-Am heard while a Who-Is is open: each device once, with its arrival time.
let heard = null;
let lastIAm = 0;
client.on('iAm', (msg) => {
  lastIAm = nowUs();
  if (!heard) return;
  const id = msg.payload.deviceId;
  if (!heard.seen.has(id)) heard.seen.set(id, nowUs());
});
client.on('error', (err) => out({ ok: false, error: String(err && err.message ? err.message : err) }));

// A global Who-Is; with p.write, that write p.writeAfter ms after it, while the answers come in.
function whois(p) {
  heard = { seen: new Map() };
  const t0 = nowUs();
  client.whoIs();
  let written = p.write ? null : {};
  if (p.write) setTimeout(() => sendWrite(p.write, (w) => { written = w; }), p.writeAfter || 0);
  const finish = () => {
    if (!written) return setTimeout(finish, 1);
    const times = [...heard.seen.values()];
    const ids = [...heard.seen.keys()].sort((a, b) => a - b);
    heard = null;
    out({ ok: true, t0, count: times.length, first: times.length ? Math.min(...times) : 0,
          last: times.length ? Math.max(...times) : 0, ids, write: written });
  };
  // Done when all wanted answered, when none came for p.quiet ms after the first, or at p.wait.
  const end = t0 + (p.wait || 5000) * 1000;
  const poll = () => {
    const now = nowUs();
    const last = heard.seen.size ? Math.max(...heard.seen.values()) : 0;
    if (heard.seen.size >= (p.want || Infinity) || now >= end || (last && now - last >= (p.quiet || 1000) * 1000)) finish();
    else setTimeout(poll, 1);
  };
  poll();
}

// Waits until no I-Am has come for p.ms (the gateway's own announcements are over), at most p.wait ms.
function quiet(p) {
  const t0 = nowUs();
  const poll = () => {
    const now = nowUs();
    if ((lastIAm && now - lastIAm >= p.ms * 1000) || now - t0 >= p.wait * 1000) out({ ok: lastIAm !== 0, heard: lastIAm });
    else setTimeout(poll, 10);
  };
  poll();
}

// A WriteProperty of p; its send time and the outcome, to done.
function sendWrite(p, done) {
  const target = { address: p.address };
  if (p.net !== undefined) {
    target.net = p.net;
    target.adr = p.adr;
  }
  const t0 = nowUs();
  client.writeProperty(target, { type: p.type, instance: p.instance }, p.property,
                       [{ type: p.valueType, value: p.value }], {})
    .then(() => done({ ok: true, t0, ack: nowUs() }),
          (err) => done({ ok: false, t0, error: String(err && err.message ? err.message : err) }));
}

function write(p) {
  sendWrite(p, out);
}

// A ReadProperty of p (the main device's object name by default); its send and answer times,
// and how many I-Am had been heard by each.
let iAmCount = 0;
client.on('iAm', () => { ++iAmCount; });
function read(p) {
  const t0 = nowUs();
  const heardBefore = iAmCount;
  client.readProperty({ address: p.address }, { type: p.type === undefined ? 8 : p.type, instance: p.instance },
                      p.property === undefined ? 77 : p.property, {})
    .then(() => out({ ok: true, t0, done: nowUs(), heardBefore, heardAfter: iAmCount, lastIAm }),
          (err) => out({ ok: false, t0, done: nowUs(), error: String(err && err.message ? err.message : err) }));
}

out({ ready: true, now: nowUs() });
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const p = JSON.parse(line);
  if (p.op === 'whois') whois(p);
  else if (p.op === 'write') write(p);
  else if (p.op === 'quiet') quiet(p);
  else if (p.op === 'read') read(p);
  else if (p.op === 'now') out({ now: nowUs() });
  else out({ ok: false, error: 'unknown op ' + p.op });
}).on('close', () => {
  client.close();
  process.exit(0);
});
