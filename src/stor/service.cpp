// The storage service: start and stop, the memory sampler, and the hook slots,
// where statuses become business errors.
#include "stor/service.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_set>

#include "stor/datafile.h"
#include "stor/export.h"
#include "stor/fingerprint.h"
#include "stor/memstat.h"
#include "sys/conf.h"
#include "sys/exit.h"
#include "sys/hooks.h"
#include "sys/line_rate.h"
#include "sys/logsink.h"

namespace stor {

namespace {

// How long an operation that arrives during a start waits for the engine to
// serve it before it answers that the service has stopped.
constexpr std::chrono::seconds kStartWait{10};

std::mutex engineMu;  // serialises starts and stops
// Engines stay allocated for the life of the process, so that a slot that
// loaded a pointer just before a stop never finds it freed.
std::vector<std::unique_ptr<fileEg>> engines;
std::function<Result<DBPtr>()> storeOpener;
std::jthread sampler;

// What waiters watch: the running engine and the starts under way.
std::atomic<fileEg*> running{nullptr};
std::mutex stageMu;
std::condition_variable stageCv;
int starting = 0;  // under stageMu

void notifyStage() {
  { std::lock_guard lock(stageMu); }
  stageCv.notify_all();
}

// Marks a start as under way for as long as it lives.
struct StartScope {
  StartScope() {
    std::lock_guard lock(stageMu);
    ++starting;
  }
  ~StartScope() {
    {
      std::lock_guard lock(stageMu);
      --starting;
    }
    stageCv.notify_all();
  }
};

void publish(fileEg* e) {
  running.store(e, std::memory_order_release);
  notifyStage();
}

// The engine for an operation: the running one, once it serves that kind of
// operation, after waiting a while for a start under way to get that far.
fileEg* engineFor(fileEg::Access access) {
  auto serves = [access](fileEg* e) { return e && (access == fileEg::Access::kRead || e->ready()); };
  fileEg* e = running.load(std::memory_order_acquire);
  if (serves(e)) return e;
  std::unique_lock lock(stageMu);
  stageCv.wait_for(lock, kStartWait, [&] { return starting == 0 || serves(running.load(std::memory_order_acquire)); });
  return running.load(std::memory_order_acquire);
}

void startSampler() {
  if (sampler.joinable()) return;
  sampler = std::jthread([](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, st, std::chrono::seconds(10), [] { return false; })) {
      if (st.stop_requested()) return;
      setMemStat(newRam());
    }
  });
}

Result<DBPtr> openStore() {
  if (storeOpener) return storeOpener();
  const auto& db = sys::Conf.DBConfig;
  return db ? New(*db) : NewWithDefaults(sys::Conf.DBType);
}

// Starts an engine over `store` (engineMu held): reads are served from its
// open on, writes once its start is over.
Status startOn(DBPtr store) {
  auto made = std::make_unique<fileEg>(std::move(store), EngineConfig::FromSettings());
  fileEg* e = made.get();
  engines.push_back(std::move(made));
  if (Status s = e->open()) return s;
  publish(e);
  if (Status s = e->start()) {
    publish(nullptr);
    e->close();
    return s;
  }
  notifyStage();
  startSampler();
  return {};
}

// ---------------------------------------------------------------- the slots

// Failures of the system's own (not refusals of what the caller asked), whose
// cause the slot logs.
bool systemFailure(Status::Code c) {
  using C = Status::Code;
  return c == C::kIOError || c == C::kCorruption || c == C::kMissing || c == C::kConflict || c == C::kAborted ||
         c == C::kNoRoom || c == C::kNoDataFile;
}

// Paths whose missing content record or data file kiv.log has told of, so
// that a client reading one again and again does not fill the log. Bounded:
// when full it starts afresh, and a path may be told of once more.
class MissingReported {
 public:
  // True the first time `subject` is seen (since the set last started afresh).
  bool First(std::string_view subject) {
    std::lock_guard lock(mu_);
    if (seen_.size() >= kMaxRemembered) seen_.clear();
    return seen_.emplace(subject).second;
  }

 private:
  static constexpr size_t kMaxRemembered = 65536;
  std::mutex mu_;
  std::unordered_set<std::string> seen_;
};
MissingReported missingReported;

// The failure lines kiv.log takes: at most 120 a minute, so that a
// client repeating a failing call (or a disk that stays full) cannot fill the
// disk with them; the next line written says how many were left out.
class FailureLines {
 public:
  void Write(const std::string& line) {
    int64_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      if (!rate_.Admit(std::chrono::steady_clock::now(), &dropped)) return;
    }
    if (dropped > 0) {
      sys::logError(std::to_string(dropped) + " lines about failed operations were not logged (more than " +
                    std::to_string(rate_.PerMinute()) + " a minute)");
    }
    sys::logError(line);
  }

 private:
  std::mutex mu_;
  sys::LineRate rate_{120};
};
FailureLines failureLines;

// The business value of a status; the cause of a failure of the system's own is
// logged here at ERROR (kiv.log, whatever the debug log says), once, with the
// operation and its subject. What stored metadata names but is not there is
// told once per subject: the operator has files to copy.
sys::ERROR answer(std::string_view op, std::string_view subject, const Status& s) {
  if (systemFailure(s.code())) {
    std::string line(op);
    if (!subject.empty()) line.append(" ").append(subject);
    line.append(": ").append(s.ToString());
    if (s.code() != Status::Code::kMissing || missingReported.First(subject)) failureLines.Write(line);
  }
  return BusinessError(s);
}

// How a slot is filled: the operation's name for the log, what the engine must
// serve, and whether an absent path answers the empty value without an error.
struct SlotSpec {
  const char* op;
  fileEg::Access access;
  bool absentIsEmpty = false;
};

// The subject of a call for the log: its first text argument.
inline std::string_view subjectOf() { return {}; }
template <class A, class... Rest>
std::string_view subjectOf(const A& a, const Rest&... rest) {
  if constexpr (std::is_convertible_v<const A&, std::string_view>) {
    return a;
  } else {
    return subjectOf(rest...);
  }
}

// An engine result for a call that found no engine.
template <class R>
R stopped() {
  if constexpr (std::is_same_v<R, Status>) {
    return Status::Stopped();
  } else if constexpr (std::is_arithmetic_v<R>) {
    return R{};
  } else {
    return R{{}, Status::Stopped()};
  }
}

// Engine results as slot results.
sys::ERROR toSlot(std::type_identity<sys::ERROR>, const SlotSpec& spec, std::string_view subject, const Status& s) {
  return answer(spec.op, subject, s);
}
thrift::Error toSlot(std::type_identity<thrift::Error>, const SlotSpec& spec, std::string_view subject,
                     const Status& s) {
  return sys::ToError(answer(spec.op, subject, s));
}
int64_t toSlot(std::type_identity<int64_t>, const SlotSpec&, std::string_view, int64_t v) { return v; }
template <class T>
sys::Outcome<T> toSlot(std::type_identity<sys::Outcome<T>>, const SlotSpec& spec, std::string_view subject,
                       Result<T>&& r) {
  if (!r.status) return {std::move(r.value), nullptr};
  if (spec.absentIsEmpty && r.status.IsNotFound()) return {};
  return {T{}, answer(spec.op, subject, r.status)};
}

// Fills `slot` with `op` called on the running engine (5104 when there is none).
template <class Ret, class... Args, class Op>
void fill(std::function<Ret(Args...)>& slot, SlotSpec spec, Op op) {
  slot = [spec, op](Args... args) -> Ret {
    using R = std::invoke_result_t<Op&, fileEg&, Args&...>;
    fileEg* e = engineFor(spec.access);
    R r = e ? std::invoke(op, *e, args...) : stopped<R>();
    return toSlot(std::type_identity<Ret>{}, spec, subjectOf(args...), std::move(r));
  };
}

}  // namespace

sys::ERROR BusinessError(const Status& s) {
  using C = Status::Code;
  switch (s.code()) {
    case C::kOk: return nullptr;
    case C::kNotFound: return sys::ERR_NOTEXIST;
    case C::kExists: return sys::ERR_EXIST;
    case C::kTargetExists: return sys::ERR_NEWPATHEXIST;
    case C::kInvalidArgument: return sys::ERR_PARAMS;
    case C::kTooLarge: return sys::ERR_OVERSIZE;
    case C::kBusy: return sys::ERR_DEFRAG_FORBID;
    case C::kStopped: return sys::ERR_STOPSERVICE;
    case C::kNoRoom: return sys::ERR_APPEND;
    case C::kNoDataFile: return sys::ERR_CREATEFILE;
    case C::kAborted:
    case C::kConflict:
    case C::kCorruption:
    case C::kMissing:
    case C::kIOError:
    case C::kRefused: return sys::ERR_UNDEFINED;
  }
  return sys::ERR_UNDEFINED;
}

fileEg* Running() { return running.load(std::memory_order_acquire); }

void SetStoreOpenerForTest(std::function<Result<DBPtr>()> open) {
  std::lock_guard lock(engineMu);
  storeOpener = std::move(open);
}

Status initStore() {
  std::lock_guard lock(engineMu);
  StartScope scope;
  auto store = openStore();
  if (store.status) return store.status;
  return startOn(std::move(store.value));
}

Status closeStore() {
  std::lock_guard lock(engineMu);
  fileEg* e = running.exchange(nullptr, std::memory_order_acq_rel);
  notifyStage();
  Status s;
  if (e) s = e->close();
  CloseStores();
  return s;
}

thrift::Error servie::Serve() {
  std::lock_guard lock(engineMu);
  StartScope scope;
  auto store = openStore();
  if (store.status) {
    std::printf("init error:%s\n", store.status.message().c_str());
    sys::Exit(1);
  }
  Status s = startOn(std::move(store.value));
  return s ? thrift::Error(s.ToString()) : thrift::Error();
}

thrift::Error servie::Close() {
  closeStore();
  return {};
}

void Register() {
  sys::Servers.Put(1, std::make_shared<servie>());
  setMemStat(newRam());
  using A = fileEg::Access;
  fill(sys::AppendData, {"append", A::kWrite}, &fileEg::append);
  fill(sys::GetData, {"get", A::kRead, true}, &fileEg::getData);
  fill(sys::GetDataTo, {"get", A::kRead, true}, &fileEg::getDataTo);
  fill(sys::DelData, {"delete", A::kWrite}, &fileEg::delData);
  fill(sys::Count, {"count", A::kRead}, &fileEg::count);
  fill(sys::Seq, {"seq", A::kRead}, &fileEg::seq);
  fill(sys::FindLike, {"findLike", A::kRead}, &fileEg::findLike);
  fill(sys::Has, {"has", A::kRead, true}, &fileEg::has);
  fill(sys::FindLimit, {"findLimit", A::kRead}, &fileEg::findLimit);
  fill(sys::FragAnalysis, {"fragAnalysis", A::kRead}, &fileEg::fragAnalysis);
  fill(sys::DefragAndCover, {"defragment", A::kWrite}, &fileEg::defragAndCover);
  fill(sys::Modify, {"rename", A::kWrite}, &fileEg::modify);
  fill(sys::ImportData, {"importData", A::kWrite}, importData);
  fill(sys::ImportFile, {"importFile", A::kWrite}, importFile);
  fill(sys::ExportData, {"exportData", A::kRead}, exportData);
  fill(sys::ExportByIncr, {"exportByIncr", A::kRead}, exportByIncr);
  fill(sys::ExportFile, {"exportFile", A::kRead}, exportFile);
  fill(sys::ExportByPaths, {"exportByPaths", A::kRead}, exportByPaths);
  sys::ContentDataFile = [](const stub::SnapshotBean& bean) -> std::optional<std::string> {
    fileEg* e = Running();
    return e ? contentDataFile(*e, bean) : std::nullopt;
  };
  // Tests a file on disk: it needs no running engine.
  sys::IsEmptyBigFile = [](std::string_view fullPath) {
    return isEmptyBigFile(*Env::Default(), std::string(fullPath), FingerprintLen(sys::FileHash));
  };
}

}  // namespace stor
