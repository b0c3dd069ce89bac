// A libp2p 3 node (TCP, plaintext, yamux, identify) with @libp2p/kad-dht under the protocol
// "/qovar/kad/1.0.0", in server mode, driven like kad_v0.js. Run from the folder of its
// node_modules with `node --import ./polyfill.mjs`.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { yamux } from '@chainsafe/libp2p-yamux'
import { plaintext } from '@libp2p/plaintext'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { multiaddr } from '@multiformats/multiaddr'
import readline from 'node:readline'

const enc = (s) => new TextEncoder().encode(s)
const dec = (b) => new TextDecoder().decode(b)

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [plaintext()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    ping: ping(),
    dht: kadDHT({
      protocol: '/qovar/kad/1.0.0',
      clientMode: false,
      peerInfoMapper: passthroughMapper,
      validators: { qovar: async () => {} },
      selectors: { qovar: () => 0 }
    })
  }
})
await node.start()
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')
out({ id: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })
const rl = readline.createInterface({ input: process.stdin })
for await (const line of rl) {
  const [cmd, a, b] = line.trim().split(/\s+/)
  try {
    if (cmd === 'connect') {
      await node.dial(multiaddr(a))
      out({ ok: true })
    } else if (cmd === 'put') {
      for await (const ev of node.services.dht.put(enc(a), enc(b), { signal: AbortSignal.timeout(15000) })) { void ev }
      out({ ok: true })
    } else if (cmd === 'get') {
      let value = null
      for await (const ev of node.services.dht.get(enc(a), { signal: AbortSignal.timeout(15000) })) {
        if (ev.name === 'VALUE' && value === null) value = dec(ev.value)
      }
      out(value === null ? { error: 'not found' } : { value })
    } else if (cmd === 'table') {
      const peers = []
      for (const p of node.services.dht.routingTable.kb.toIterable()) peers.push(p.peerId.toString())
      out({ table: peers })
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
