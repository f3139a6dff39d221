// One BACnet/IP request from a real client, for the end-to-end tests: the first argument names
// the request, the second is a JSON object of its parameters; one JSON line of the outcome is
// printed. Every request waits at most its own timeout.
'use strict';
const Bacnet = require('@bacnet-js/client');
const Client = Bacnet.default || Bacnet;

const [, , what, json] = process.argv;
const p = JSON.parse(json || '{}');
const client = new Client({ port: 47808, interface: p.interface, broadcastAddress: p.broadcast, apduTimeout: 4000 });

function done(result) {
  process.stdout.write(JSON.stringify(result) + '\n');
  client.close();
  process.exit(0);
}

function target() {
  const t = { address: p.address };
  if (p.net !== undefined) {
    t.net = p.net;
    t.adr = p.adr;
  }
  return t;
}

function failure(err) {
  done({ ok: false, error: String(err && err.message ? err.message : err) });
}

client.on('error', failure);

if (what === 'whois') {
  const found = [];
  client.on('iAm', (msg) => {
    const s = msg.header.sender || {};
    found.push({ deviceId: msg.payload.deviceId, address: s.address, net: s.net, adr: s.adr,
                 vendorId: msg.payload.vendorId, maxApdu: msg.payload.maxApdu });
  });
  const opts = {};
  if (p.low !== undefined) { opts.lowLimit = p.low; opts.highLimit = p.high; }
  client.whoIs(opts);
  setTimeout(() => done({ ok: true, devices: found }), p.wait || 3000);
} else if (what === 'read') {
  const opts = p.index !== undefined ? { arrayIndex: p.index } : {};
  client.readProperty(target(), { type: p.type, instance: p.instance }, p.property, opts)
    .then((v) => done({ ok: true, values: v.values.map((x) => x.value) }), failure);
} else if (what === 'rpm') {
  client.readPropertyMultiple(target(), p.specs)
    .then((v) => done({ ok: true, values: v.values }), failure);
} else if (what === 'write') {
  client.writeProperty(target(), { type: p.type, instance: p.instance }, p.property,
                       [{ type: p.valueType, value: p.value }], p.index !== undefined ? { arrayIndex: p.index } : {})
    .then(() => done({ ok: true }), failure);
} else if (what === 'reinit') {
  client.reinitializeDevice(target(), p.state, { password: p.password })
    .then(() => done({ ok: true }), failure);
} else if (what === 'subscribe') {
  // SubscribeCOV of one object, or of each of p.subs ({net, adr, type, instance, until}): prints
  // {"subscribed":true} once all are acknowledged, then the outcome with every notification, as
  // soon as each object has notified Present_Value until (or after p.wait ms).
  const subs = (p.subs || [p]).map((x, i) => ({ ...x, process: (p.process || 7) + i, seen: false }));
  const notes = [];
  const onNote = (msg) => {
    const values = msg.payload.values.map((x) => ({ property: x.property.id, value: x.value.map((y) => y.value) }));
    notes.push({ process: msg.payload.subscriberProcessId, values });
    const pv = values.find((x) => x.property === 85);
    const sub = subs.find((x) => x.process === msg.payload.subscriberProcessId);
    if (sub && pv && pv.value[0] === sub.until) sub.seen = true;
    if (subs.every((x) => x.seen)) done({ ok: true, notifications: notes });
  };
  client.on('covNotifyUnconfirmed', onNote);
  client.on('covNotify', onNote);
  Promise.all(subs.map((x) => {
    const t = { address: p.address };
    if (x.net !== undefined) { t.net = x.net; t.adr = x.adr; }
    return client.subscribeCov(t, { type: x.type, instance: x.instance }, x.process, false, false, p.lifetime !== undefined ? p.lifetime : 300);
  })).then(() => process.stdout.write(JSON.stringify({ subscribed: true }) + '\n'), failure);
  setTimeout(() => done({ ok: false, error: 'no notification with the value', notifications: notes }), p.wait || 20000);
} else if (what === 'flood') {
  // p.count Who-Is and bad datagrams from a socket of their own, then a ReadProperty of p.property.
  const dgram = require('dgram');
  const sock = dgram.createSocket('udp4');
  const bad = [
    Buffer.from([0x81, 0x0b, 0x00, 0x08, 0x01, 0x00, 0x10, 0x08]),             // Who-Is
    Buffer.from([0x81, 0x0a, 0x00, 0x40, 0x01, 0x04]),                         // BVLC length lies
    Buffer.from([0x81, 0x0a, 0x00, 0x0c, 0x01, 0x04, 0x00, 0x05, 0x01, 0x0c, 0x0c, 0x05]),  // object id cut
    Buffer.from([0x81, 0x0a, 0x00, 0x0e, 0x01, 0x24, 0x00, 0x09, 0x00, 0xff, 0x00, 0x05, 0x02, 0x0c]),  // unknown DNET
    Buffer.alloc(1500, 0x3e),                                                  // garbage: opening tags
  ];
  let sent = 0;
  const sendNext = () => {
    if (sent >= p.count) {
      sock.close();
      // A datagram lost to the full receive queue is sent again, as a client does (3 retries).
      const attempt = (left) => client.readProperty(target(), { type: p.type, instance: p.instance }, p.property, {})
        .then((v) => done({ ok: true, sent, retries: 3 - left, values: v.values.map((x) => x.value) }),
              (err) => (left > 0 ? attempt(left - 1) : failure(err)));
      attempt(3);
      return;
    }
    const b = bad[sent % bad.length];
    sent++;
    sock.send(b, 47808, p.address, sendNext);
  };
  sock.bind(0, sendNext);
} else if (what === 'bbmd') {
  // A BBMD on p.port for p.wait ms: accepts every registration, records every datagram in hex.
  const dgram = require('dgram');
  const sock = dgram.createSocket('udp4');
  const seen = [];
  sock.on('message', (msg, rinfo) => {
    seen.push(msg.toString('hex'));
    if (msg.length >= 6 && msg[0] === 0x81 && msg[1] === 0x05) {
      sock.send(Buffer.from([0x81, 0x00, 0x00, 0x06, 0x00, 0x00]), rinfo.port, rinfo.address);
    }
  });
  sock.bind(p.port, () => setTimeout(() => { sock.close(); done({ ok: true, datagrams: seen }); }, p.wait || 4000));
} else if (what === 'raw') {
  // Datagrams given in hex from a socket of their own on p.bind (0: any port), to p.address:47808:
  // each of p.sends {hex, at (ms from the start), repeat, gap (ms)}; every datagram heard on the
  // socket until p.wait ms after the last send, counted by its hex.
  const dgram = require('dgram');
  const sock = dgram.createSocket({ type: 'udp4', reuseAddr: true });
  const heard = {};
  let total = 0;
  sock.on('message', (msg) => {
    const hex = msg.toString('hex');
    heard[hex] = (heard[hex] || 0) + 1;
    total++;
  });
  sock.bind(p.bind || 0, () => {
    sock.setBroadcast(true);
    let last = 0;
    for (const s of p.sends) {
      for (let k = 0; k < (s.repeat || 1); k++) {
        const at = (s.at || 0) + k * (s.gap || 0);
        last = Math.max(last, at);
        setTimeout(() => sock.send(Buffer.from(s.hex, 'hex'), 47808, p.address), at);
      }
    }
    setTimeout(() => { sock.close(); done({ ok: true, total, heard }); }, last + (p.wait || 3000));
  });
} else {
  done({ ok: false, error: 'unknown request ' + what });
}
