#!/usr/bin/env bash
# Builds the Java test contract: the schemas' lite Java classes and gRPC stubs, the contract, and
# an executable jar whose class path names Debian's gRPC, protobuf and Netty jars.
# Usage: build.sh OUT_JAR PROTO_DIR WORK_DIR
set -euo pipefail
out=$1 protos=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work" && mkdir -p "$work/gen" "$work/classes"
protoc --java_out=lite:"$work/gen" --grpc-java_out=lite:"$work/gen" \
  --plugin=protoc-gen-grpc-java=/usr/bin/grpc_java_plugin -I "$protos" \
  "$protos/contract.proto" "$protos/contract_service.proto"
jars=()
for j in grpc-api grpc-core grpc-context grpc-stub grpc-netty grpc-protobuf-lite protobuf guava \
         failureaccess perfmark-api jsr305 error_prone_annotations opencensus-api netty-buffer \
         netty-codec netty-codec-http netty-codec-http2 netty-codec-socks netty-common \
         netty-handler netty-handler-proxy netty-resolver netty-transport \
         netty-transport-native-unix-common; do
  [ -f "/usr/share/java/$j.jar" ] && jars+=("/usr/share/java/$j.jar")
done
cp=$(IFS=:; echo "${jars[*]}")
javac -nowarn -encoding UTF-8 -cp "$cp" -d "$work/classes" \
  $(find "$work/gen" -name '*.java') "$here"/*.java
# Manifest lines hold at most 72 bytes; longer values go on continuation lines.
{
  echo "Main-Class: NativeCounter"
  echo "Class-Path: ${jars[*]}" | fold -w 70 | sed '2,$s/^/ /'
} > "$work/manifest.txt"
jar cfm "$out" "$work/manifest.txt" -C "$work/classes" .
