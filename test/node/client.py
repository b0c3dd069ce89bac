"""An independent client of the node's gRPC server (Debian's grpcio and protobuf).

It knows no schema of its own: the services and message types come from the server's
reflection service, whose few messages are described here by hand.

  client.py list HOST                 services, one a line, then "symbol pb.Transaction <file>"
  client.py call HOST METHOD JSON     one unary call: prints a JSON object with code,
                                      details and the reply (field names as declared)
  client.py subscribe HOST [N BCNAME] opens pb.EventService/Subscribe (N streams of chain
                                      BCNAME's blocks from its tip), prints "open" once each
                                      is open, and the status codes when the streams end
  client.py load HOST BCNAME THREADS  calls GetBlockChainStatus from THREADS threads until the
                                      server goes away; prints "running" after the first
                                      success of every thread, then the calls that succeeded
"""
import threading
import json
import sys

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory

def _reflection_classes():
    f = descriptor_pb2.FileDescriptorProto(name="reflection_client.proto",
                                           package="grpc.reflection.v1alpha", syntax="proto3")
    T = descriptor_pb2.FieldDescriptorProto

    def msg(name, fields):
        m = f.message_type.add(name=name)
        for fname, num, ftype, label, tname, oneof in fields:
            fd = m.field.add(name=fname, number=num, type=ftype, label=label)
            if tname:
                fd.type_name = ".grpc.reflection.v1alpha." + tname
            if oneof is not None:
                fd.oneof_index = oneof
        return m

    opt, rep = T.LABEL_OPTIONAL, T.LABEL_REPEATED
    req = msg("ServerReflectionRequest", [
        ("host", 1, T.TYPE_STRING, opt, None, None),
        ("file_by_filename", 3, T.TYPE_STRING, opt, None, 0),
        ("file_containing_symbol", 4, T.TYPE_STRING, opt, None, 0),
        ("list_services", 7, T.TYPE_STRING, opt, None, 0),
    ])
    req.oneof_decl.add(name="message_request")
    msg("FileDescriptorResponse", [("file_descriptor_proto", 1, T.TYPE_BYTES, rep, None, None)])
    msg("ServiceResponse", [("name", 1, T.TYPE_STRING, opt, None, None)])
    msg("ListServiceResponse", [("service", 1, T.TYPE_MESSAGE, rep, "ServiceResponse", None)])
    msg("ErrorResponse", [("error_code", 1, T.TYPE_INT32, opt, None, None),
                          ("error_message", 2, T.TYPE_STRING, opt, None, None)])
    resp = msg("ServerReflectionResponse", [
        ("valid_host", 1, T.TYPE_STRING, opt, None, None),
        ("file_descriptor_response", 4, T.TYPE_MESSAGE, opt, "FileDescriptorResponse", 0),
        ("list_services_response", 6, T.TYPE_MESSAGE, opt, "ListServiceResponse", 0),
        ("error_response", 7, T.TYPE_MESSAGE, opt, "ErrorResponse", 0),
    ])
    resp.oneof_decl.add(name="message_response")
    pool = descriptor_pool.DescriptorPool()
    pool.Add(f)
    get = lambda n: message_factory.MessageFactory(pool).GetPrototype(
        pool.FindMessageTypeByName("grpc.reflection.v1alpha." + n))
    return get("ServerReflectionRequest"), get("ServerReflectionResponse")

Req, Resp = _reflection_classes()

def _ask(channel, **kw):
    call = channel.stream_stream("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                 request_serializer=Req.SerializeToString,
                                 response_deserializer=Resp.FromString)
    (answer,) = list(call(iter([Req(**kw)]), timeout=10))
    if answer.HasField("error_response"):
        raise SystemExit("reflection error: " + answer.error_response.error_message)
    return answer

def _pool_for(channel, symbol):
    """A descriptor pool holding the file that defines `symbol` and everything it imports."""
    answer = _ask(channel, file_containing_symbol=symbol)
    files = {}
    for raw in answer.file_descriptor_response.file_descriptor_proto:
        fd = descriptor_pb2.FileDescriptorProto.FromString(raw)
        files[fd.name] = fd
    pool = descriptor_pool.DescriptorPool()
    added = set()

    def add(name):
        if name in added:
            return
        if name not in files:
            if name == "google/protobuf/descriptor.proto":
                fd = descriptor_pb2.FileDescriptorProto()
                descriptor_pb2.DESCRIPTOR.CopyToProto(fd)
                files[name] = fd
            else:
                files[name] = descriptor_pb2.FileDescriptorProto.FromString(
                    _ask(channel, file_by_filename=name).file_descriptor_response
                    .file_descriptor_proto[0])
        for dep in files[name].dependency:
            add(dep)
        pool.Add(files[name])
        added.add(name)

    for name in list(files):
        add(name)
    first = descriptor_pb2.FileDescriptorProto.FromString(
        answer.file_descriptor_response.file_descriptor_proto[0]).name
    return pool, files[first]

def cmd_list(host):
    with grpc.insecure_channel(host) as ch:
        answer = _ask(ch, list_services="")
        for s in sorted(x.name for x in answer.list_services_response.service):
            print(s)
        _, f = _pool_for(ch, "pb.Transaction")
        print("symbol pb.Transaction", f.name)

def cmd_call(host, method, body):
    service, name = method.strip("/").split("/")
    with grpc.insecure_channel(host) as ch:
        pool, _ = _pool_for(ch, service)
        m = pool.FindServiceByName(service).FindMethodByName(name)
        factory = message_factory.MessageFactory(pool)
        in_cls = factory.GetPrototype(m.input_type)
        out_cls = factory.GetPrototype(m.output_type)
        call = ch.unary_unary("/%s/%s" % (service, name),
                              request_serializer=in_cls.SerializeToString,
                              response_deserializer=out_cls.FromString)
        req = json_format.Parse(body, in_cls())
        out = {"code": "OK", "details": "", "reply": None}
        try:
            reply = call(req, timeout=10)
            out["reply"] = json_format.MessageToDict(reply, preserving_proto_field_name=True)
        except grpc.RpcError as e:
            out["code"], out["details"] = e.code().name, e.details()
        print(json.dumps(out))

def _bytes_field(number, value):
    """One length-delimited protobuf field (values shorter than 128 bytes)."""
    return bytes([number << 3 | 2, len(value)]) + value

def cmd_subscribe(host, n="1", bcname=""):
    # SubscribeRequest{filter: BlockFilter{bcname}}; empty for no chain at all.
    req = _bytes_field(2, _bytes_field(1, bcname.encode())) if bcname else b""
    with grpc.insecure_channel(host) as ch:
        call = ch.unary_stream("/pb.EventService/Subscribe",
                               request_serializer=lambda b: b, response_deserializer=lambda b: b)
        streams = [call(req) for _ in range(int(n))]
        for s in streams:
            s.initial_metadata()  # the handler is running once the server sent it
        print("open", flush=True)
        codes = [None] * len(streams)

        def drain(i):
            try:
                for _ in streams[i]:
                    pass
                codes[i] = "OK"
            except grpc.RpcError as e:
                codes[i] = e.code().name

        ts = [threading.Thread(target=drain, args=(i,)) for i in range(len(streams))]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        print(" ".join(sorted(set(codes))), flush=True)

def cmd_load(host, bcname, threads):
    with grpc.insecure_channel(host) as ch:
        pool, _ = _pool_for(ch, "pb.Qchain")
        factory = message_factory.MessageFactory(pool)
        m = pool.FindServiceByName("pb.Qchain").FindMethodByName("GetBlockChainStatus")
        in_cls = factory.GetPrototype(m.input_type)
        out_cls = factory.GetPrototype(m.output_type)
        call = ch.unary_unary("/pb.Qchain/GetBlockChainStatus",
                              request_serializer=in_cls.SerializeToString,
                              response_deserializer=out_cls.FromString)
        req = in_cls(bcname=bcname)
        counts = [0] * int(threads)
        started = threading.Barrier(int(threads) + 1)

        def run(i):
            first = True
            while True:
                try:
                    call(req, timeout=10)
                    counts[i] += 1
                except grpc.RpcError:
                    if first:
                        started.wait()
                    return
                if first:
                    first = False
                    started.wait()

        ts = [threading.Thread(target=run, args=(i,)) for i in range(int(threads))]
        for t in ts:
            t.start()
        started.wait()
        print("running", flush=True)
        for t in ts:
            t.join()
        print(sum(counts), flush=True)

if __name__ == "__main__":
    {"list": cmd_list, "call": cmd_call, "subscribe": cmd_subscribe, "load": cmd_load}[sys.argv[1]](*sys.argv[2:])
