// A libp2p 0.29 node (TCP, secio, mplex) with libp2p-kad-dht 0.20 under the prefix "/qovar", in
// server mode, driven by commands on standard input, one JSON line each:
//   connect <multiaddr> | put <key> <value> | get <key> | table | sendenv <multiaddr> <hex> | quit
// Its first line: {"id": <base58>, "addrs": [...]}. Run with NODE_PATH at its node_modules.
'use strict'
const Libp2p = require('libp2p')
const TCP = require('libp2p-tcp')
const SECIO = require('libp2p-secio')
const MPLEX = require('libp2p-mplex')
const KadDHT = require('libp2p-kad-dht')
const PeerId = require('peer-id')
const multiaddr = require('multiaddr')
const readline = require('readline')

const enc = (s) => new TextEncoder().encode(s)
const dec = (b) => new TextDecoder().decode(b)

function varint (n) {
  const out = []
  while (n >= 0x80) { out.push((n & 0x7f) | 0x80); n = Math.floor(n / 128) }
  out.push(n)
  return Buffer.from(out)
}

// The first varint-prefixed frame of `source`, or null after `ms`.
async function readFrame (source, ms) {
  const read = (async () => {
    let buf = Buffer.alloc(0)
    for await (const chunk of source) {
      buf = Buffer.concat([buf, Buffer.from(chunk.slice ? chunk.slice() : chunk)])
      let n = 0; let shift = 0; let i = 0
      for (; i < buf.length; i++) {
        n += (buf[i] & 0x7f) * 2 ** shift
        shift += 7
        if ((buf[i] & 0x80) === 0) break
      }
      if (i < buf.length && buf.length >= i + 1 + n) return buf.slice(i + 1, i + 1 + n)
    }
    return null
  })()
  const timer = new Promise((resolve) => setTimeout(() => resolve(null), ms))
  return Promise.race([read, timer])
}

async function main () {
  const peerId = await PeerId.create({ bits: 2048, keyType: 'RSA' })
  const node = await Libp2p.create({
    peerId,
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    modules: { transport: [TCP], streamMuxer: [MPLEX], connEncryption: [SECIO], dht: KadDHT },
    config: {
      peerDiscovery: { autoDial: false },
      dht: {
        enabled: true,
        kBucketSize: 20,
        clientMode: false,
        protocolPrefix: '/qovar',
        randomWalk: { enabled: false },
        validators: { qovar: { func: async () => {}, sign: false } },
        selectors: { qovar: () => 0 }
      }
    }
  })
  await node.start()
  const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')
  out({ id: node.peerId.toB58String(), addrs: node.multiaddrs.map((a) => a.toString()) })
  const rl = readline.createInterface({ input: process.stdin })
  for await (const line of rl) {
    const [cmd, a, b] = line.trim().split(/\s+/)
    try {
      if (cmd === 'connect') {
        await node.dial(multiaddr(a))
        out({ ok: true })
      } else if (cmd === 'put') {
        await node._dht.put(enc(a), enc(b), { minPeers: 1 })
        out({ ok: true })
      } else if (cmd === 'get') {
        const v = await node._dht.get(enc(a), { timeout: 10000 })
        out({ value: dec(v) })
      } else if (cmd === 'table') {
        const peers = node._dht.routingTable.kb.toArray().map((c) => c.peer.toB58String())
        out({ table: peers })
      } else if (cmd === 'sendenv') {
        // One envelope (hex) on "/qovar/2.0.0" to the peer at `a`; the first frame back.
        const { stream } = await node.dialProtocol(multiaddr(a), '/qovar/2.0.0')
        const payload = Buffer.from(b, 'hex')
        let done
        const finished = new Promise((resolve) => { done = resolve })
        stream.sink((async function * () {
          yield Buffer.concat([varint(payload.length), payload])
          await finished
        })())
        const reply = await readFrame(stream.source, 3000)
        done()
        out(reply ? { reply: reply.toString('hex') } : { error: 'no reply' })
      } else if (cmd === 'quit') {
        break
      } else {
        out({ error: 'unknown command' })
      }
    } catch (e) {
      out({ error: String(e && e.message ? e.message : e) })
    }
  }
  await node.stop()
  process.exit(0)
}
main().catch((e) => { process.stdout.write(JSON.stringify({ error: String(e) }) + '\n'); process.exit(1) })
