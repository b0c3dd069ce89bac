// A native contract in Java on grpc-java (Netty): serves NativeCode on QCHAIN_CODE_PORT and
// answers each call through the node's Syscall service at QCHAIN_CHAIN_ADDR. The same methods
// as the C++ test program: initialize, increase, get, env.
import com.google.protobuf.ByteString;
import io.grpc.ManagedChannel;
import io.grpc.Server;
import io.grpc.Status;
import io.grpc.StatusRuntimeException;
import io.grpc.netty.NettyChannelBuilder;
import io.grpc.netty.NettyServerBuilder;
import io.grpc.stub.StreamObserver;
import java.net.InetSocketAddress;
import java.nio.charset.StandardCharsets;
import java.util.Map;
import java.util.TreeMap;
import qchain.contract.sdk.Contract.*;
import qchain.contract.svc.NativeCodeGrpc;
import qchain.contract.svc.SyscallGrpc;

public class NativeCounter extends NativeCodeGrpc.NativeCodeImplBase {
  private final SyscallGrpc.SyscallBlockingStub node;

  NativeCounter(SyscallGrpc.SyscallBlockingStub node) {
    this.node = node;
  }

  private static ByteString bytes(String s) {
    return ByteString.copyFrom(s, StandardCharsets.UTF_8);
  }

  @Override
  public void ping(PingRequest req, StreamObserver<PingResponse> out) {
    out.onNext(PingResponse.getDefaultInstance());
    out.onCompleted();
  }

  @Override
  public void call(NativeCallRequest req, StreamObserver<NativeCallResponse> out) {
    try {
      SyscallHeader h = SyscallHeader.newBuilder().setCtxid(req.getCtxid()).build();
      CallArgs args = node.getCallArgs(GetCallArgsRequest.newBuilder().setHeader(h).build());
      Map<String, ByteString> kv = new TreeMap<>();
      for (ArgPair p : args.getArgsList()) kv.put(p.getKey(), p.getValue());
      String m = args.getMethod();
      String result;
      if (m.equals("initialize")) {
        node.putObject(PutRequest.newBuilder().setHeader(h).setKey(bytes("creator"))
            .setValue(kv.getOrDefault("creator", ByteString.EMPTY)).build());
        result = "ok";
      } else if (m.equals("increase") || m.equals("get")) {
        ByteString key = kv.getOrDefault("key", ByteString.EMPTY);
        long v = 0;
        try {
          String s = node.getObject(GetRequest.newBuilder().setHeader(h).setKey(key).build())
                         .getValue().toStringUtf8();
          if (!s.isEmpty()) v = Long.parseLong(s);
        } catch (StatusRuntimeException e) {
          v = 0;
        }
        if (m.equals("increase")) {
          v++;
          node.putObject(PutRequest.newBuilder().setHeader(h).setKey(key)
              .setValue(bytes(Long.toString(v))).build());
          node.emitEvent(EmitEventRequest.newBuilder().setHeader(h).setName("increase")
              .setBody(bytes(Long.toString(v))).build());
        }
        result = Long.toString(v);
      } else if (m.equals("env")) {
        StringBuilder sb = new StringBuilder();
        for (Map.Entry<String, String> e : new TreeMap<>(System.getenv()).entrySet()) {
          sb.append(e.getKey()).append('=').append(e.getValue()).append('\n');
        }
        result = sb.toString();
      } else {
        out.onError(Status.UNIMPLEMENTED.withDescription("no method " + m).asRuntimeException());
        return;
      }
      node.setOutput(SetOutputRequest.newBuilder().setHeader(h)
          .setResponse(Response.newBuilder().setStatus(200).setBody(bytes(result))).build());
      out.onNext(NativeCallResponse.getDefaultInstance());
      out.onCompleted();
    } catch (StatusRuntimeException e) {
      out.onError(e);
    }
  }

  public static void main(String[] argv) throws Exception {
    int port = Integer.parseInt(System.getenv("QCHAIN_CODE_PORT"));
    String chain = System.getenv("QCHAIN_CHAIN_ADDR").replaceFirst("^tcp://", "");
    int colon = chain.lastIndexOf(':');
    ManagedChannel ch = NettyChannelBuilder
        .forAddress(chain.substring(0, colon), Integer.parseInt(chain.substring(colon + 1)))
        .usePlaintext().proxyDetector(addr -> null).build();
    Server server = NettyServerBuilder.forAddress(new InetSocketAddress("127.0.0.1", port))
        .addService(new NativeCounter(SyscallGrpc.newBlockingStub(ch))).build().start();
    server.awaitTermination();
  }
}
