// The key store file's records, for the stock Python runtime in the tests.
namespace py kivkeystore

struct UserBean {
  1: required string name,
  2: required string pwd,
  3: required byte type,
}

struct KeyBean {
  1: optional map<string, UserBean> admin,
  2: optional map<string, UserBean> client,
  3: optional map<string, UserBean> mq,
  4: optional map<string, string> other,
}
