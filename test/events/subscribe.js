// An independent subscriber: @grpc/grpc-js with the node's event schema read by protobufjs.
// Prints one JSON line.
//
//   node subscribe.js <pb dir> <host:port> range <bcname> <start> <end>
//     {"heights":[...],"code":0,"details":"..."}: every streamed height, then the status
//   node subscribe.js <pb dir> <host:port> limit <bcname>
//     {"sixth":{"code":..,"details":".."},"after":<first height of a new one>}: five open
//     subscriptions, a sixth refused, one ended, then a new one admitted
const path = require('path');
const grpc = require('@grpc/grpc-js');
const protobuf = require('protobufjs');

const [pbDir, target, mode, bcname, start, end] = process.argv.slice(2);
const root = new protobuf.Root();
root.resolvePath = (origin, file) => {
  if (path.isAbsolute(file)) return file;
  if (file.startsWith('google/protobuf/')) return path.join('/usr/include', file);
  return path.join(pbDir, file);
};
root.loadSync('event.proto', {keepCase: true});
const BlockFilter = root.lookupType('pb.BlockFilter');
const SubscribeRequest = root.lookupType('pb.SubscribeRequest');
const Event = root.lookupType('pb.Event');
const FilteredBlock = root.lookupType('pb.FilteredBlock');

const method = {
  path: '/pb.EventService/Subscribe',
  requestStream: false,
  responseStream: true,
  requestSerialize: (m) => Buffer.from(SubscribeRequest.encode(m).finish()),
  responseDeserialize: (b) => Event.decode(b),
};
const Client = grpc.makeGenericClientConstructor({Subscribe: method}, 'EventService');
const client = new Client(target, grpc.credentials.createInsecure());

function subscribe(range) {
  const filter = {bcname};
  if (range) filter.range = range;
  const req = {type: 0, filter: BlockFilter.encode(BlockFilter.create(filter)).finish()};
  return client.Subscribe(SubscribeRequest.create(req));
}
const height = (ev) => Number(FilteredBlock.decode(ev.payload).block_height);
const firstEvent = (call) => new Promise((resolve, reject) => {
  call.once('data', (ev) => resolve(height(ev)));
  call.once('error', reject);
});
const done = (out) => {
  process.stdout.write(JSON.stringify(out) + '\n');
  process.exit(0);
};
setTimeout(() => done({error: 'timed out'}), 60000);

if (mode === 'range') {
  const heights = [];
  const call = subscribe({start, end});
  call.on('data', (ev) => heights.push(height(ev)));
  call.on('error', (e) => done({heights, code: e.code, details: e.details}));
  call.on('status', (s) => { if (s.code === 0) done({heights, code: 0, details: s.details}); });
} else {
  (async () => {
    const open = [];
    for (let i = 0; i < 5; i++) {
      const call = subscribe(null);
      call.on('error', () => {});
      open.push(call);
      await firstEvent(call);
    }
    const sixth = await new Promise((resolve) => {
      const call = subscribe({start: '1', end: '2'});
      call.on('data', () => {});
      call.on('error', (e) => resolve({code: e.code, details: e.details}));
      call.on('status', (s) => { if (s.code === 0) resolve({code: 0}); });
    });
    open[0].cancel();
    // The slot comes back as soon as the node hears of the cancellation.
    let after = null;
    for (let i = 0; i < 50 && after === null; i++) {
      const call = subscribe(null);
      try {
        after = await firstEvent(call);
      } catch (e) {
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    done({sixth, after});
  })().catch((e) => done({error: String(e)}));
}
