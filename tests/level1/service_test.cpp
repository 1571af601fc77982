// The RPC file service over loopback against stand-in storage slots:
// authentication and rights, every handler's answers and error codes, connection
// endings, failures inside handlers, and stopping the service.
#include "level1/service.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/tempdir.h"
#include "level1/handler.h"
#include "pelkit/keystore/store.h"
#include "pelkit/util/digest.h"
#include "pelkit/util/tcodec.h"
#include "pelkit/util/zlib.h"
#include "rpc_client.h"
#include "sys/conf.h"
#include "sys/hooks.h"

namespace level1 {
namespace {

using namespace std::chrono_literals;
using testing::Client;
namespace ks = pelkit::keystore;

// Storage slots backed by a map, recording how they were called.
struct FakeStore {
  std::mutex mu;
  // The transparent comparator lets find take the slots' string_view paths without building a
  // string first.
  std::map<std::string, std::string, std::less<>> files;
  // The compress argument of each append that stored, in the order of the calls.
  std::vector<int32_t> compressTypes;
  // Raised before the failure checks, so slot calls that throw or fail count too.
  int calls = 0;
  bool fail = false;  // every slot throws
  // Only GetData looks at this; it answers an error instead of throwing.
  bool failRead = false;  // reads answer a failure

  // Replaces the service's storage hooks with closures over this object; TearDown sets them back
  // to null after the connection threads are joined, so no thread calls a closure whose store is
  // gone.
  void Install() {
    sys::AppendData = [this](std::string_view path, std::string_view data, int32_t compress) {
      std::lock_guard lock(mu);
      ++calls;
      if (fail) throw std::runtime_error("disk on fire");
      files[std::string(path)] = std::string(data);
      compressTypes.push_back(compress);
      // Value 1 with no error.
      return sys::Outcome<int64_t>{1, nullptr};
    };
    sys::GetData = [this](std::string_view path) {
      std::lock_guard lock(mu);
      ++calls;
      if (fail) throw std::runtime_error("disk on fire");
      // An empty value with ERR_UNDEFINED: the case a handler must not mistake for a file that is
      // not stored.
      if (failRead) return sys::Outcome<pelkit::util::SharedBytes>{{}, sys::ERR_UNDEFINED};
      auto it = files.find(path);
      // A default Outcome, no data and no error, stands for a path that was never stored; Get then
      // answers a success record with its data unset.
      if (it == files.end()) return sys::Outcome<pelkit::util::SharedBytes>{};
      return sys::Outcome<pelkit::util::SharedBytes>{pelkit::util::SharedBytes::Own(std::string(it->second)), nullptr};
    };
    // Forwards to GetData, whichever hook is installed there, ignoring the target, so a decoding
    // read counts, fails and throws just like a plain one.
    sys::GetDataTo = [](std::string_view path, sys::DecodeTarget&) { return sys::GetData(path); };
    sys::DelData = [this](std::string_view path) -> sys::ERROR {
      std::lock_guard lock(mu);
      ++calls;
      if (fail) throw std::runtime_error("disk on fire");
      // erase returns how many entries it removed, so 0 means the path was absent.
      return files.erase(std::string(path)) ? nullptr : sys::ERR_NOTEXIST;
    };
    sys::Modify = [this](std::string_view path, std::string_view newpath) -> sys::ERROR {
      std::lock_guard lock(mu);
      ++calls;
      if (fail) throw std::runtime_error("disk on fire");
      auto it = files.find(path);
      if (it == files.end()) return sys::ERR_NOTEXIST;
      // The data is moved out before the erase because erasing invalidates the iterator; a newpath
      // that already exists is overwritten.
      std::string data = std::move(it->second);
      files.erase(it);
      files[std::string(newpath)] = std::move(data);
      return nullptr;
    };
  }
  // Takes the mutex because connection threads raise the count while the test reads it.
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// Each test gets a fresh key store in a temporary directory, an administrator "admin"/"pw", an
// observer "viewer"/"vpw", and a service listening on an ephemeral loopback port.
class RpcService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = ks::NewKeyStore(dir.str(), "keystore.tdb");
    ASSERT_FALSE(opened.err);
    ks::keyStoreFile = opened.value;
    ks::adminStore.Load();
    ks::adminStore.PutAdmin("admin", "pw", ks::kAdministrator);
    ks::adminStore.PutAdmin("viewer", "vpw", ks::kObserver);
    // SetDefaults comes before the overrides; called after them it would replace the address and
    // the 64-byte limit.
    sys::SetDefaults();
    sys::Opaddr = "127.0.0.1:0";
    // 64 bytes keeps the size tests small: 64 bytes are stored, 65 are refused.
    sys::DataMaxsize = 64;
    // The slots are installed before Start, so no connection can reach the service before they are
    // set.
    store.Install();
    Start();
  }
  // Order matters: the accept loop is closed first, then the connection threads are joined, and
  // only then are the slots and the key store reset, since those threads use them.
  void TearDown() override {
    Stop();
    // Connection threads read the slots and the key store: they end with their
    // clients, which the test has closed, and are joined here.
    svc->Join();
    EXPECT_EQ(svc->Connections(), 0);
    sys::AppendData = nullptr;
    sys::GetData = nullptr;
    sys::GetDataTo = nullptr;
    sys::DelData = nullptr;
    sys::Modify = nullptr;
    ks::keyStoreFile.reset();
    ks::adminStore.Load();
    sys::SetDefaults();
  }
  void Start() {
    svc = std::make_shared<service>();
    // Serve blocks until Close, so it runs on its own thread and its result lands in `served` for
    // Stop to check.
    runner = std::thread([this] { served = svc->Serve(); });
    // Polls for up to 500 × 2 ms = 1 s until the listener is bound; the address then names the
    // real port that port 0 was given.
    for (int i = 0; i < 500 && svc->ListenAddr().empty(); ++i) std::this_thread::sleep_for(2ms);
    addr = svc->ListenAddr();
    ASSERT_FALSE(addr.empty());
  }
  void Stop() {
    // A second Stop returns here, so a test may stop the service itself and TearDown still works.
    if (!runner.joinable()) return;
    EXPECT_FALSE(svc->Close());
    runner.join();
    EXPECT_FALSE(served) << served.Text();
  }
  // Serves anew with the settings as they are now.
  void Restart() {
    // Tests change sys settings and call Restart so that a new service object starts serving after
    // the change.
    Stop();
    svc->Join();
    Start();
  }
  // A connection of our own runtime's socket, for sending raw bytes.
  std::shared_ptr<thrift::TSocket> Raw() {
    // No configuration, unlike Client; the 30 s socket deadline keeps a read from hanging if the
    // service holds the connection open.
    auto s = thrift::NewTSocketConf(addr, nullptr);
    EXPECT_FALSE(s.err);
    s.value->SetSocketTimeout(30s);
    EXPECT_FALSE(s.value->Open());
    return s.value;
  }
  // True when the service ends the connection: a read meets the end of the stream.
  static bool EndedByServer(thrift::TSocket& s) {
    // A one-byte read: zero bytes with END_OF_FILE means the service closed its side, while a
    // timeout means it kept the connection past 30 s.
    char b;
    size_t n = 0;
    thrift::Error err = s.Read(&b, 1, n);
    EXPECT_FALSE(thrift::isTimeoutError(err)) << "the service kept the connection";
    return n == 0 && err.TypeId() == thrift::END_OF_FILE;
  }
  // The failure of a Ping on a new connection (none when it was served).
  thrift::Error RefusedPing() {
    Client c(addr);
    thrift::Error err;
    c.Ping(err);
    return err;
  }
  // A connection that has authenticated as `name`.
  std::unique_ptr<Client> Login(const std::string& name = "admin", const std::string& pwd = "pw") {
    // Failures are EXPECTs, not ASSERTs, so the test goes on with the client it gets back.
    auto c = std::make_unique<Client>(addr);
    EXPECT_FALSE(c->ConnectError()) << c->ConnectError().Text();
    thrift::Error err;
    auto r = c->Auth(name, pwd, err);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(r.GetSuccess() && r.GetSuccess()->GetOk());
    return c;
  }

  kivtest::TempDir dir;
  FakeStore store;
  std::shared_ptr<service> svc;
  std::thread runner;
  thrift::Error served;
  std::string addr;
};

// The code of a failed ack, 0 for ok.
template <class R>
int32_t CodeOf(const R& r) {
  // −1 when there is no success record (a transport error or an exception reply), −2 for a failed
  // ack without an error record; for example a refused append gives its code 4101.
  const stub::KivAck* ack = r.GetSuccess();
  if (!ack) return -1;
  if (ack->GetOk()) return 0;
  return ack->GetError() ? ack->GetError()->GetCode() : -2;
}

TEST_F(RpcService, PingNeedsNoLogin) {
  Client c(addr);
  thrift::Error err;
  // Ping answers 1 on a connection that never authenticated.
  EXPECT_EQ(c.Ping(err).GetSuccess(), 1);
  EXPECT_FALSE(err);
}

TEST_F(RpcService, ProtectedCallsBeforeAuthCloseTheConnection) {
  // A new connection for each call, because the service closes the connection after a protected
  // call made before Auth.
  for (const char* call : {"Get", "Append", "Delete", "Rename"}) {
    Client c(addr);
    thrift::Error err;
    if (std::string(call) == "Get") c.Get("p", err);
    if (std::string(call) == "Append") c.Append("p", "data", err);
    if (std::string(call) == "Delete") c.Delete("p", err);
    if (std::string(call) == "Rename") c.Rename("p", "q", err);
    EXPECT_TRUE(err) << call << ": no reply arrives";
    // The service closes the connection instead of replying, so the client meets a transport error
    // rather than an ack code.
    EXPECT_TRUE(err.HasException(thrift::TExceptionType::kTransport)) << call << ": " << err.Text();
  }
  EXPECT_EQ(store.Calls(), 0);
  // A new connection starts unauthenticated again.
  Login();
}

TEST_F(RpcService, AuthAnswersAndStaysInForce) {
  Client c(addr);
  thrift::Error err;
  // A wrong password and an unknown name both answer 4102.
  EXPECT_EQ(CodeOf(c.Auth("admin", "wrong", err)), 4102);
  EXPECT_EQ(CodeOf(c.Auth("nobody", "pw", err)), 4102);
  EXPECT_EQ(CodeOf(c.Auth("admin", "pw", err)), 0);
  EXPECT_EQ(CodeOf(c.Auth("admin", "wrong", err)), 4102);
  EXPECT_EQ(c.Auth("admin", "wrong", err).GetSuccess()->GetError()->GetInfo(), "verification fail");
  EXPECT_EQ(CodeOf(c.Append("kept", "x", err)), 0) << "a failed Auth does not undo an earlier one";

  // A record without a password, and no record at all.
  Client d(addr);
  // A record that names no password, and arguments with no record at all (the empty Ping arguments
  // sent as Auth), both fail like a wrong password.
  stub::KivIfaceAuthArgs no_pwd;
  no_pwd.wa.emplace().name = "admin";
  stub::KivIfaceAuthResult r;
  ASSERT_FALSE(d.Call("Auth", no_pwd, r));
  EXPECT_EQ(CodeOf(r), 4102);
  ASSERT_FALSE(d.Call("Auth", stub::KivIfacePingArgs(), r));
  EXPECT_EQ(CodeOf(r), 4102);
}

TEST_F(RpcService, StoredDigestIsComparedIgnoringCase) {
  ks::KeyBean b = ks::KeyBean::Empty();
  ks::UserBean u;
  u.name = "lower";
  u.pwd = pelkit::util::Md5Str("pw");
  // The digest is stored in lower case, so logging in with "pw" passes only if the comparison
  // folds case.
  for (char& ch : u.pwd) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  u.type = ks::kAdministrator;
  (*b.admin)["lower"] = u;
  ks::keyStoreFile->Write(pelkit::util::TEncode(b));
  ks::adminStore.Load();
  Login("lower", "pw");
  EXPECT_TRUE(sameDigest("abcDEF", "ABCdef"));
  EXPECT_FALSE(sameDigest("abcDEF", "ABCde"));
  EXPECT_FALSE(sameDigest("abcDEF", "ABCdeg"));
  // In ASCII '[' and '{' differ by the same bit as 'A' and 'a', so this checks that folding is
  // limited to letters.
  EXPECT_FALSE(sameDigest("a[", "A{")) << "only letters fold";
}

TEST_F(RpcService, AppendStoresWithinTheLimitsAndTheCompressionAsked) {
  auto c = Login();
  thrift::Error err;
  // An empty name and empty data both answer ok without calling a slot.
  EXPECT_EQ(CodeOf(c->Append("", "data", err)), 0);
  EXPECT_EQ(CodeOf(c->Append("p", "", err)), 0);
  stub::KivIfaceAppendResult none;
  // An argument struct without field 1 (the empty Ping arguments).
  ASSERT_FALSE(c->Call("Append", stub::KivIfacePingArgs(), none));
  EXPECT_EQ(CodeOf(none), 0);
  EXPECT_EQ(store.Calls(), 0) << "nothing stored for an empty name, empty data or no file";

  // Exactly DataMaxsize (64 bytes) is stored; one byte more answers 4101 and reaches no slot.
  EXPECT_EQ(CodeOf(c->Append("max", std::string(64, 'm'), err)), 0);
  auto over = c->Append("over", std::string(65, 'o'), err);
  EXPECT_EQ(CodeOf(over), 4101);
  EXPECT_EQ(over.GetSuccess()->GetError()->GetInfo(), "data oversize");

  EXPECT_EQ(CodeOf(c->Append("z", "a", err, 0)), 0);
  EXPECT_EQ(CodeOf(c->Append("n", "a", err, -3)), 0);
  // An unset compress field reaches the slot as 1; an explicit 0 and a negative −3 pass unchanged.
  EXPECT_EQ(store.compressTypes, (std::vector<int32_t>{1, 0, -3})) << "default, explicit 0, sign kept";
  EXPECT_EQ(store.files.count("over"), 0u);
}

TEST_F(RpcService, GetDeleteAndRename) {
  auto c = Login();
  thrift::Error err;
  // A NUL byte and high bytes check that the data travels as binary, not as text.
  std::string binary("\0\x01\xfe\xff", 4);
  ASSERT_EQ(CodeOf(c->Append("a/b", binary, err)), 0);
  auto got = c->Get("a/b", err);
  ASSERT_TRUE(got.GetSuccess());
  EXPECT_TRUE(got.GetSuccess()->IsSetData());
  EXPECT_EQ(got.GetSuccess()->GetData(), binary);
  // A missing path and an empty one both answer a success record with its data unset, not an
  // error.
  EXPECT_FALSE(c->Get("missing", err).GetSuccess()->IsSetData());
  EXPECT_FALSE(c->Get("", err).GetSuccess()->IsSetData());

  EXPECT_EQ(CodeOf(c->Rename("a/b", "c/d", err)), 0);
  EXPECT_EQ(c->Get("c/d", err).GetSuccess()->GetData(), binary);
  // The source was moved away by the rename above, so the slot answers ERR_NOTEXIST, which comes
  // back as 4106.
  EXPECT_EQ(CodeOf(c->Rename("a/b", "x", err)), 4106);
  const int before = store.Calls();
  EXPECT_EQ(CodeOf(c->Rename("", "", err)), 4106) << "empty paths reach the slot";
  EXPECT_EQ(store.Calls(), before + 1);

  EXPECT_EQ(CodeOf(c->Delete("", err)), 0);
  EXPECT_EQ(store.Calls(), before + 1) << "an empty path does not reach the slot";
  EXPECT_EQ(CodeOf(c->Delete("c/d", err)), 0);
  auto gone = c->Delete("c/d", err);
  EXPECT_EQ(CodeOf(gone), 4106);
  EXPECT_EQ(gone.GetSuccess()->GetError()->GetInfo(), "not exist");
}

// An observer's write calls answer 4105 before any other check and call no slot, while reads and
// Ping keep working on the same connection.
TEST_F(RpcService, ObserversReadButNeverWrite) {
  auto admin = Login();
  thrift::Error err;
  ASSERT_EQ(CodeOf(admin->Append("f", "content", err)), 0);
  const int before = store.Calls();

  auto viewer = Login("viewer", "vpw");
  auto app = viewer->Append("g", "x", err);
  EXPECT_EQ(CodeOf(app), 4105);
  EXPECT_EQ(app.GetSuccess()->GetError()->GetInfo(), "limited authority");
  EXPECT_EQ(CodeOf(viewer->Append("", "", err)), 4105) << "refused before anything else";
  EXPECT_EQ(CodeOf(viewer->Delete("f", err)), 4105);
  EXPECT_EQ(CodeOf(viewer->Rename("f", "h", err)), 4105);
  EXPECT_EQ(store.Calls(), before) << "an observer changes nothing";
  EXPECT_EQ(viewer->Get("f", err).GetSuccess()->GetData(), "content");
  EXPECT_EQ(viewer->Ping(err).GetSuccess(), 1) << "the connection stays open";
}

// Each case logs "acct" in as administrator, writes once, changes the account and writes again: a
// new password or a deletion closes the connection, a demotion limits it to reads, and an
// unchanged or unrelated account leaves it as it was.
TEST_F(RpcService, AnAccountChangeReachesConnectionsAuthenticatedBefore) {
  // Each change, then what the connection's next Append gets: -3 when the
  // connection was closed, else the ack's code (and then Get still reads).
  struct Case {
    const char* what;
    std::function<void()> change;
    int32_t append;
  };
  const Case cases[] = {
      {"a new password", [] { ks::adminStore.PutAdmin("acct", "new-pw", ks::kAdministrator); }, -3},
      {"a demotion", [] { ks::adminStore.PutAdmin("acct", "pw", ks::kObserver); }, 4105},
      {"a deletion", [] { ks::adminStore.DelAdmin("acct"); }, -3},
      {"the same account stored again", [] { ks::adminStore.PutAdmin("acct", "pw", ks::kAdministrator); }, 0},
      {"another account's change", [] { ks::adminStore.PutAdmin("viewer", "v2", ks::kObserver); }, 0},
  };
  // A closed connection shows as a transport error, mapped to −3 here so it can sit in the same
  // table as the ack codes.
  auto code = [](const auto& r, const thrift::Error& err) {
    return err.HasException(thrift::TExceptionType::kTransport) ? -3 : CodeOf(r);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The account is stored again before each case, so a demotion or deletion in one case does not
    // carry over to the next.
    ks::adminStore.PutAdmin("acct", "pw", ks::kAdministrator);
    auto conn = Login("acct", "pw");
    thrift::Error err;
    ASSERT_EQ(CodeOf(conn->Append("f", "before", err)), 0);
    c.change();
    auto appended = conn->Append("f", "after", err);
    EXPECT_EQ(code(appended, err), c.append);
    err = {};
    if (c.append != -3) {
      auto got = conn->Get("f", err);
      EXPECT_FALSE(err) << err.Text();
      EXPECT_NE(got.GetSuccess(), nullptr);
    }
  }
  // A promoted observer may write at once.
  ks::adminStore.PutAdmin("acct", "pw", ks::kObserver);
  auto conn = Login("acct", "pw");
  thrift::Error err;
  ASSERT_EQ(CodeOf(conn->Append("g", "x", err)), 4105);
  // A connection already open gets the new role at its next call, with no new Auth.
  ks::adminStore.PutAdmin("acct", "pw", ks::kAdministrator);
  EXPECT_EQ(CodeOf(conn->Append("g", "x", err)), 0);
}

// An exception thrown in a write slot answers an ack with code 5101, and err stays clear because
// the reply itself arrived.
TEST_F(RpcService, FailuresInsideHandlersAnswerUndefinedNeverOk) {
  auto c = Login();
  store.fail = true;
  thrift::Error err;
  for (auto r : {CodeOf(c->Append("p", "x", err)), CodeOf(c->Delete("p", err)), CodeOf(c->Rename("p", "q", err))}) {
    EXPECT_EQ(r, 5101);
  }
  EXPECT_FALSE(err);
  // A read that fails (thrown, or answered by the slot) is an internal error
  // to the client, never empty data that reads as "not stored".
  for (bool thrown : {true, false}) {
    // Each pass makes the read fail one way: by throwing, or by the slot answering ERR_UNDEFINED.
    store.fail = thrown;
    store.failRead = !thrown;
    auto got = c->Get("p", err);
    EXPECT_FALSE(got.GetSuccess()) << thrown;
    // A failed read comes back as an internal-error exception carrying code 5101 instead of a
    // success record, and Ping shows the connection survived it.
    EXPECT_EQ(err.TypeId(), thrift::INTERNAL_ERROR) << thrown;
    EXPECT_NE(err.Text().find("code:5101"), std::string::npos) << err.Text();
    EXPECT_EQ(c->Ping(err).GetSuccess(), 1) << "the connection stays open";
  }
}

// An unknown method name gets an UNKNOWN_METHOD exception reply, and then the connection is
// closed, so the next Ping meets a transport error.
TEST_F(RpcService, UnknownMethodIsAnsweredThenTheConnectionEnds) {
  Client c(addr);
  stub::KivIfacePingResult r;
  thrift::Error err = c.Call("Fetch", stub::KivIfacePingArgs(), r);
  EXPECT_EQ(err.Kind(), thrift::TExceptionType::kApplication);
  EXPECT_EQ(err.TypeId(), thrift::UNKNOWN_METHOD);
  EXPECT_EQ(err.Text(), "Unknown function Fetch");
  c.Ping(err);
  EXPECT_TRUE(err.HasException(thrift::TExceptionType::kTransport)) << err.Text();
}

TEST_F(RpcService, CloseEndsTheAcceptLoopButNotTheConnections) {
  auto c = Login();
  // Closes the listener only; the client from Login keeps its connection and its login.
  Stop();
  Client late(addr);
  EXPECT_TRUE(late.ConnectError()) << "no longer accepting";
  thrift::Error err;
  EXPECT_EQ(CodeOf(c->Append("after", "x", err)), 0) << "an established connection keeps working";
  EXPECT_FALSE(err);
}

// Twelve threads, each with its own connection and its own path; `good` counts the threads whose
// 20 rounds of append and read-back all matched.
TEST_F(RpcService, ManyConnectionsAtOnce) {
  constexpr int kConns = 12;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < kConns; ++i) {
    threads.emplace_back([&, i] {
      auto c = Login();
      thrift::Error err;
      const std::string path = "conn/" + std::to_string(i);
      for (int k = 0; k < 20; ++k) {
        std::string data = path + "#" + std::to_string(k);
        if (CodeOf(c->Append(path, data, err)) != 0) return;
        auto got = c->Get(path, err);
        if (!got.GetSuccess() || got.GetSuccess()->GetData() != data) return;
      }
      ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, kConns);
}

TEST_F(RpcService, PastTheConnectionCapANewClientIsRefusedAndTheOthersAreServed) {
  // Both limits are 2, so a third connection is refused by the total cap, not by the per-address
  // one.
  sys::RpcMaxConns = 2;
  sys::RpcMaxConnsPerAddr = 2;  // every client here has the same address
  Restart();
  auto a = Login();
  auto b = Login("viewer", "vpw");
  thrift::Error err = RefusedPing();
  EXPECT_EQ(err.Kind(), thrift::TExceptionType::kApplication) << err.Text();
  EXPECT_EQ(err.Text(), "too many connections: the server serves at most 2 at once; try again later");
  EXPECT_EQ(CodeOf(a->Append("kept", "x", err)), 0) << "clients within the cap go on";
  EXPECT_EQ(b->Get("kept", err).GetSuccess()->GetData(), "x");
}

// One client address holds half the connections unless "rpc.maxconnsperaddr"
// says otherwise: an application host may hold many, not every one.
TEST_F(RpcService, OneAddressHoldsItsShareOfTheConnections) {
  // Without "rpc.maxconnsperaddr" one address gets half the cap, rounded up: 1024 gives 512 and 3
  // gives 2. An explicit value is used as given, 0 included, and a cap of 0 gives a share of 0.
  struct Case {
    int64_t maxConns;
    std::optional<int64_t> perAddr;
    int share;
  } cases[] = {{1024, std::nullopt, 512}, {3, std::nullopt, 2}, {8, 3, 3}, {8, 0, 0}, {0, std::nullopt, 0}};
  for (const Case& c : cases) {
    sys::RpcMaxConns = c.maxConns;
    sys::RpcMaxConnsPerAddr = c.perAddr;
    EXPECT_EQ(serverOptions().MaxConnectionsPerAddress, c.share) << c.maxConns;
  }
  sys::RpcMaxConns = 4;
  sys::RpcMaxConnsPerAddr.reset();
  Restart();
  auto a = Login();
  auto b = Login("viewer", "vpw");
  thrift::Error err = RefusedPing();
  EXPECT_EQ(err.Text(),
            "too many connections from 127.0.0.1: the server serves at most 2 from one address at once; "
            "try again later");
  EXPECT_EQ(CodeOf(a->Append("kept", "x", err)), 0) << "clients within the share go on";
}

TEST_F(RpcService, SilentAndUnfinishedConnectionsEndAtTheirDeadlines) {
  // One-second deadlines: `silent` sends nothing and `unfinished` stops partway through a call,
  // and both must be closed while a new client is still served.
  sys::RpcIdleTimeout = 1s;
  sys::RpcMsgTimeout = 1s;
  Restart();
  auto silent = Raw();
  auto unfinished = Raw();
  ASSERT_FALSE(unfinished->Write(std::string("\x82\x21\x01", 3)));  // the start of a call
  EXPECT_TRUE(EndedByServer(*silent));
  EXPECT_TRUE(EndedByServer(*unfinished));
  auto c = Login();
  thrift::Error err;
  EXPECT_EQ(c->Ping(err).GetSuccess(), 1);
}

TEST_F(RpcService, EveryStorableFileCanBeAppendedAndOneByteMoreIsAnswered4101) {
  // Larger than the runtime's default message limit of 100 MiB.
  sys::DataMaxsize = 101 << 20;
  Restart();
  auto c = Login();
  thrift::Error err;
  EXPECT_EQ(CodeOf(c->Append("largest", std::string(sys::DataMaxsize, 'l'), err)), 0) << err.Text();
  EXPECT_EQ(CodeOf(c->Append("larger", std::string(sys::DataMaxsize + 1, 'l'), err)), 4101) << err.Text();
  EXPECT_EQ(c->Ping(err).GetSuccess(), 1) << "the connection stays open";
  // Connection threads write the map under this mutex, so the checks take it too.
  std::lock_guard lock(store.mu);
  EXPECT_EQ(store.files["largest"].size(), static_cast<size_t>(sys::DataMaxsize));
  EXPECT_EQ(store.files.count("larger"), 0u);
}

TEST(RpcServiceStart, TheConnectionCapFitsTheDescriptorLimit) {
  // Each case in a child of its own: limits, once lowered, stay lowered.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The limits set in the child, the cap asked for, and then the cap fitConnectionCap must return
  // and the soft limit it must leave behind.
  struct Case {
    rlim_t soft, hard;
    int cap, fitted;
    rlim_t softAfter;
  } cases[] = {
      {512, 4096, 1024, 1024, 1024 + kReservedDescriptors},  // the soft limit is raised
      {512, 512, 1024, 512 - kReservedDescriptors, 512},      // the hard one is too low: a smaller cap
      {300, 300, 1024, 150, 300},
      {512, 512, 0, 0, 512},                                   // no cap, nothing to fit
  };
  for (const Case& c : cases) {
    auto child = [&c] {
      rlimit rl{};
      rl.rlim_cur = c.soft;
      rl.rlim_max = c.hard;
      // Exit code 3 marks a limit that could not be set, which EXPECT_EXIT reports as a failure
      // like any code other than 0.
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0) std::_Exit(3);
      const int fitted = fitConnectionCap(c.cap);
      getrlimit(RLIMIT_NOFILE, &rl);
      // The child exits 0 only when the fitted cap and the soft limit left afterwards both match
      // the case.
      std::_Exit(fitted == c.fitted && rl.rlim_cur == c.softAfter ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "") << c.soft << "/" << c.hard << " cap " << c.cap;
  }
}

// A blank address starts nothing: Serve returns at once with no error, nothing is listening, and
// Close has nothing to close.
TEST(RpcServiceStart, NoOperatingAddressMeansNoService) {
  sys::SetDefaults();
  sys::Opaddr = " \t ";
  service svc;
  EXPECT_FALSE(svc.Serve());
  EXPECT_EQ(svc.ListenAddr(), "");
  EXPECT_FALSE(svc.Close());
  sys::SetDefaults();
}

// A Close before Serve makes the later Serve return at once with no error, and nothing is left
// listening.
TEST(RpcServiceStart, CloseBeforeServeLeavesNothingListening) {
  sys::SetDefaults();
  sys::Opaddr = "127.0.0.1:0";
  service svc;
  EXPECT_FALSE(svc.Close());
  EXPECT_FALSE(svc.Serve()) << "returns at once instead of accepting";
  EXPECT_EQ(svc.ListenAddr(), "");
  sys::SetDefaults();
}

}  // namespace
}  // namespace level1
