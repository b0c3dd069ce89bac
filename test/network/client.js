// An independent peer: @grpc/grpc-js with the schema read by @grpc/proto-loader. It writes the
// given envelope bytes as they are on one stream of SendP2pMessage and prints, as JSON, the
// method's path and what came back.
//
//   node client.js <proto> <host:port> <envelope.bin> [<ca.pem> <key.pem> <cert.pem>]
const fs = require('fs');
const grpc = require('@grpc/grpc-js');
const loader = require('@grpc/proto-loader');

const [protoPath, target, envelopePath, ca, key, cert] = process.argv.slice(2);
const def = loader.loadSync(protoPath, {keepCase: true, longs: String, enums: Number,
                                        bytes: String, defaults: false});
const method = def['protos.p2pService'].SendP2pMessage;
// The bytes Python built travel unchanged; replies are decoded by the loaded schema.
const raw = Object.assign({}, method, {requestSerialize: (b) => b});
const Client = grpc.makeGenericClientConstructor({SendP2pMessage: raw}, 'p2pService');
const creds = ca ? grpc.credentials.createSsl(fs.readFileSync(ca), fs.readFileSync(key),
                                              fs.readFileSync(cert))
                 : grpc.credentials.createInsecure();
const opts = ca ? {'grpc.ssl_target_name_override': 'localhost'} : {};
const client = new Client(target, creds, opts);
const call = client.SendP2pMessage({deadline: Date.now() + 10000});
const replies = [];
let done = false;
const finish = (error) => {
  if (done) return;
  done = true;
  const out = {path: method.path, replies};
  if (error) out.error = {code: error.code, details: error.details};
  process.stdout.write(JSON.stringify(out) + '\n');
  client.close();
};
call.on('data', (m) => replies.push(m));
call.on('error', (e) => finish(e));
call.on('end', () => finish(null));
call.write(fs.readFileSync(envelopePath));
call.end();
