// The RPC interface of kiv as a stock Thrift client sees it: the client used by
// the end-to-end tests is generated from this file by Debian's thrift compiler.
namespace py kivrpc

struct KivError {
  1: optional i32 code,
  2: optional string info,
}

struct KivAck {
  1: required bool ok,
  2: optional KivError error,
}

struct KivAuth {
  1: optional string name,
  2: optional string pwd,
}

struct KivData {
  1: optional binary data,
}

struct KivFile {
  1: required binary data,
  2: required string name,
  3: optional byte compress,
}

service KivIface {
  KivAck Append(1: KivFile file),
  KivAck Delete(1: string path),
  KivAck Rename(1: string path, 2: string newpath),
  KivAck Auth(1: KivAuth wa),
  KivData Get(1: string path),
  byte Ping(),
}
