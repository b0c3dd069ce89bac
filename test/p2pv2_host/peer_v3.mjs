// An independent libp2p peer of the current line (TCP, plaintext, yamux, identify, ping).
//   node --import ./polyfill.mjs peer_v3.mjs listen
//   node --import ./polyfill.mjs peer_v3.mjs dial <addr> <n>
//   node --import ./polyfill.mjs peer_v3.mjs frames <addr> <n>   (as peer_v0.js)
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { yamux } from '@chainsafe/libp2p-yamux'
import { plaintext } from '@libp2p/plaintext'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import crypto from 'node:crypto'
import * as lp from 'it-length-prefixed'

async function echo (stream) {
  for await (const chunk of stream) {
    if (!stream.send(chunk)) await stream.onDrain()
  }
  await stream.close()
}

async function main () {
  const [mode, target, size] = process.argv.slice(2)
  const node = await createLibp2p({
    addresses: { listen: mode === 'listen' ? ['/ip4/127.0.0.1/tcp/0'] : [] },
    transports: [tcp()],
    connectionEncrypters: [plaintext()],
    streamMuxers: [yamux()],
    services: { identify: identify(), ping: ping() }
  })
  await node.handle('/echo/1.0.0', echo)
  if (mode === 'listen') {
    console.log(`READY ${node.peerId.toString()} ${node.getMultiaddrs()[0].decapsulateCode(421).toString()}`)
    return
  }
  const ma = multiaddr(target)
  if (mode === 'frames') {
    const fs = await node.dialProtocol(ma, '/frames/1.0.0')
    const n = Number(size)
    for (const frame of [new Uint8Array(n).fill(1), new Uint8Array(n + 1).fill(2)]) {
      try {
        if (!fs.send(lp.encode.single(frame))) await fs.onDrain()
      } catch {}
    }
    console.log('FRAMES_SENT 2')
    await new Promise((resolve) => setTimeout(resolve, 500))
    await node.stop()
    process.exit(0)
  }
  const stream = await node.dialProtocol(ma, '/echo/1.0.0')
  const data = crypto.randomBytes(Number(size))
  const reader = (async () => {
    const parts = []
    for await (const c of stream) parts.push(Buffer.from(c.subarray()))
    return Buffer.concat(parts)
  })()
  for (let off = 0; off < data.length; off += 65536) {
    if (!stream.send(data.subarray(off, off + 65536))) await stream.onDrain()
  }
  await stream.close()
  const back = await reader
  console.log(back.equals(data) ? `ECHO_OK ${back.length}` : `ECHO_BAD ${back.length}`)
  const remote = peerIdFromString(ma.getComponents().find((c) => c.name === 'p2p').value)
  const rtt = await node.services.ping.ping(remote)
  console.log(`PING ${rtt}`)
  await new Promise((resolve) => setTimeout(resolve, 300))
  const info = await node.peerStore.get(remote)
  console.log(`PROTOCOLS ${info.protocols.join(',')}`)
  await node.stop()
  process.exit(0)
}

main().catch((e) => { console.log(`ERROR ${e.message}`); process.exit(1) })
