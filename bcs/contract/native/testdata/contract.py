#!/usr/bin/python3
# A native contract in Python on grpcio: serves NativeCode on QCHAIN_CODE_PORT and answers each
# call through the node's Syscall service at QCHAIN_CHAIN_ADDR. The same methods as the C++
# test program: initialize, increase, get, env.
import os
import sys
from concurrent import futures

sys.path.insert(0, "@PYTHON_PROTO_DIR@")

import grpc  # noqa: E402
import contract_pb2 as pb  # noqa: E402

SYSCALL = "/qchain.contract.svc.Syscall/"


def main():
    port = os.environ["QCHAIN_CODE_PORT"]
    chain = os.environ["QCHAIN_CHAIN_ADDR"]
    if chain.startswith("tcp://"):
        chain = chain[len("tcp://"):]
    channel = grpc.insecure_channel(chain, options=[("grpc.enable_http_proxy", 0)])

    def syscall(name, req, resp_type):
        f = channel.unary_unary(SYSCALL + name, request_serializer=lambda m: m.SerializeToString(),
                                response_deserializer=resp_type.FromString)
        return f(req)

    def call(req, context):
        hdr = pb.SyscallHeader(ctxid=req.ctxid)
        args = syscall("GetCallArgs", pb.GetCallArgsRequest(header=hdr), pb.CallArgs)
        kv = {p.key: p.value for p in args.args}
        m = args.method
        if m == "initialize":
            syscall("PutObject", pb.PutRequest(header=hdr, key=b"creator",
                                               value=kv.get("creator", b"")), pb.PutResponse)
            out = b"ok"
        elif m in ("increase", "get"):
            try:
                v = int(syscall("GetObject", pb.GetRequest(header=hdr, key=kv["key"]),
                                pb.GetResponse).value or b"0")
            except grpc.RpcError:
                v = 0
            if m == "increase":
                v += 1
                syscall("PutObject", pb.PutRequest(header=hdr, key=kv["key"], value=str(v).encode()),
                        pb.PutResponse)
                syscall("EmitEvent", pb.EmitEventRequest(header=hdr, name="increase",
                                                         body=str(v).encode()), pb.EmitEventResponse)
            out = str(v).encode()
        elif m == "env":
            out = "".join(k + "=" + v + "\n" for k, v in sorted(os.environ.items())).encode()
        else:
            context.abort(grpc.StatusCode.UNIMPLEMENTED, "no method " + m)
        syscall("SetOutput", pb.SetOutputRequest(header=hdr, response=pb.Response(status=200, body=out)),
                pb.SetOutputResponse)
        return pb.NativeCallResponse()

    def ping(req, context):
        return pb.PingResponse()

    handler = grpc.method_handlers_generic_handler("qchain.contract.svc.NativeCode", {
        "Call": grpc.unary_unary_rpc_method_handler(
            call, request_deserializer=pb.NativeCallRequest.FromString,
            response_serializer=lambda m: m.SerializeToString()),
        "Ping": grpc.unary_unary_rpc_method_handler(
            ping, request_deserializer=pb.PingRequest.FromString,
            response_serializer=lambda m: m.SerializeToString()),
    })
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
    server.add_generic_rpc_handlers((handler,))
    server.add_insecure_port("127.0.0.1:" + port)
    server.start()
    server.wait_for_termination()


if __name__ == "__main__":
    main()
