// An independent libp2p peer of the 0.29 line (TCP, secio, mplex, identify).
//   node peer_v0.js listen            prints "READY <id> <addr>", echoes "/echo/1.0.0" until killed
//   node peer_v0.js dial <addr> <n>   echoes n bytes through <addr>/p2p/<id>, prints the result
//   node peer_v0.js frames <addr> <n> sends length-prefixed frames of n and n+1 bytes on
//                                     "/frames/1.0.0"
'use strict'
const Libp2p = require('libp2p')
const TCP = require('libp2p-tcp')
const SECIO = require('libp2p-secio')
const MPLEX = require('libp2p-mplex')
const PeerId = require('peer-id')
const pipe = require('it-pipe')
const multiaddr = require('multiaddr')
const crypto = require('crypto')
const lp = require('it-length-prefixed')

async function main () {
  const [mode, target, size] = process.argv.slice(2)
  const peerId = await PeerId.create({ bits: 2048, keyType: 'RSA' })
  const node = await Libp2p.create({
    peerId,
    addresses: { listen: mode === 'listen' ? ['/ip4/127.0.0.1/tcp/0'] : [] },
    modules: { transport: [TCP], connEncryption: [SECIO], streamMuxer: [MPLEX] }
  })
  await node.handle('/echo/1.0.0', ({ stream }) => pipe(stream, stream))
  await node.start()
  if (mode === 'listen') {
    console.log(`READY ${node.peerId.toB58String()} ${node.multiaddrs[0].toString()}`)
    return
  }
  const ma = multiaddr(target)
  if (mode === 'frames') {
    const { stream } = await node.dialProtocol(ma, '/frames/1.0.0')
    const n = Number(size)
    await pipe([Buffer.alloc(n, 1), Buffer.alloc(n + 1, 2)], lp.encode(), stream.sink).catch(() => {})
    console.log('FRAMES_SENT 2')
    await new Promise((resolve) => setTimeout(resolve, 500))
    await node.stop()
    process.exit(0)
  }
  const { stream } = await node.dialProtocol(ma, '/echo/1.0.0')
  const data = crypto.randomBytes(Number(size))
  const back = await pipe([data], stream, async (source) => {
    const parts = []
    for await (const c of source) parts.push(c.slice())
    return Buffer.concat(parts)
  })
  console.log(back.equals(data) ? `ECHO_OK ${back.length}` : `ECHO_BAD ${back.length}`)
  // What identify told about us.
  await new Promise((resolve) => setTimeout(resolve, 500))
  const remote = PeerId.createFromB58String(ma.getPeerId())
  const protos = node.peerStore.protoBook.get(remote) || []
  console.log(`PROTOCOLS ${protos.join(',')}`)
  await node.stop()
  process.exit(0)
}

main().catch((e) => { console.log(`ERROR ${e.message}`); process.exit(1) })
