// One pull from one peer session: discover what changed since the session's cursor,
// then pull root by root from each root's stored cursor, inject every envelope, record
// and report trees that stop at an unknown signer, save the cursors that advanced and
// tell the application whether anything changed. A peer cuts its replies to a size, so
// a question is asked again from the advanced cursor while its reply says it was cut, a
// bounded number of times per pass. The cursors pass what was stored and what was
// refused for good, never what was refused for now. The roots of envelopes the store
// refused for now (an edit that came without the history it needs, which a peer leaves
// out when it is long) are pulled by name in the same pass. Pass after pass while
// triggers came in, and once more when a pass stopped short after storing something new.
#include "sdk/sync/runner.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vesk::sync {

namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;

int64_t cursor_time(const SignedEnvelope& e) {
  return static_cast<int64_t>(e.receivedAt ? *e.receivedAt : e.time);
}

std::string root12(const Hash& root) { return root.hex().substr(0, 12); }

CborValue discover_args(const SyncClient& client, int64_t since) {
  CborValue::Array args{CborValue::integer(since)};
  if (!client.type_filter.empty()) {
    CborValue::Array types;
    for (const std::string& t : client.type_filter) types.push_back(CborValue::text(t));
    args.push_back(CborValue::map({{CborValue::text("types"), CborValue::array(std::move(types))}}));
  }
  return CborValue::array(std::move(args));
}

struct Pass {
  std::shared_ptr<SyncClient> client;
  std::string key;
  Bytes uid;
  std::shared_ptr<PeerCall> call;
  int64_t last_discover = 0;
  bool changed = false;
  // A question was still cut when its calls ran out.
  bool cut_short = false;
  // The roots of refused envelopes, to be pulled by name.
  std::vector<Hash> refused_roots;
};

// Notes the root of an envelope the store refused, for a pull by name later in the pass.
void note_refused_root(Pass& pass, const SignedEnvelope& envelope, const std::optional<Hash>& pulled) {
  auto root = envelope_root(envelope.data);
  if (!root || (pulled && *root == *pulled)) return;
  if (pass.refused_roots.size() == kRefusedRootsPerPass) return;
  if (std::find(pass.refused_roots.begin(), pass.refused_roots.end(), *root) == pass.refused_roots.end())
    pass.refused_roots.push_back(*root);
}

awaitable<std::expected<std::vector<SignedEnvelope>, std::string>> call_for_list(Pass& pass, std::string op,
                                                                                  CborValue args, bool* call_failed) {
  auto reply = co_await pass.call->call(std::move(op), std::move(args)).async_wait(use_awaitable);
  if (!reply) {
    *call_failed = true;
    co_return std::unexpected(reply.error());
  }
  *call_failed = false;
  co_return decode_envelopes(*reply);
}

// One reply's envelopes into the store: together in one transaction through the
// client's batch injector, or one by one where only a single injector is set. With
// stop_at_unknown_signer nothing after the first unknown signer is tried.
awaitable<std::vector<EnvelopeOutcome>> inject_reply(Pass& pass, std::vector<SignedEnvelope> envelopes,
                                                     bool stop_at_unknown_signer) {
  SyncClient& client = *pass.client;
  if (client.inject_batch) co_return co_await client.inject_batch(std::move(envelopes), pass.uid, stop_at_unknown_signer);
  std::vector<EnvelopeOutcome> out;
  for (SignedEnvelope& e : envelopes) {
    out.push_back(co_await client.inject(std::move(e), pass.uid));
    if (stop_at_unknown_signer && out.back().kind == EnvelopeOutcome::Kind::UnknownSigner) break;
  }
  co_return out;
}

// One discover reply as it came: the time it was asked from, its envelopes, and whether
// the question ends with it.
struct DiscoverReply {
  int64_t since = 0;
  std::vector<SignedEnvelope> envelopes;
  bool last = false;
  // The question was still cut when its calls ran out.
  bool cut_short = false;
};

// The discover question asked ahead of the store: the next reply is asked for from the
// latest time the one before it carried (where the pass reads on from whether or not
// its envelopes were stored) while earlier replies go into the store, at most
// kRepliesAhead replies ahead of it. The pass takes what has come so far in one go, and
// the store writes what it takes in one transaction: fewer, larger transactions are what
// lets a long sync go at the disk's pace, and the replies ahead (some 1 MiB at most)
// bound how long one of them holds ds.db. Each reply's signatures are verified as it
// comes, kVerifyingAhead replies at a time, while the store takes the replies before it.
// The next question leaves as soon as a reply's times are read, before its envelopes are
// readied for verifying: each reply keeps its place, and a take gets the replies in the
// order they were asked, up to the first one still being readied.
class DiscoverAhead : public std::enable_shared_from_this<DiscoverAhead> {
 public:
  static constexpr std::size_t kRepliesAhead = 64;
  static constexpr int kVerifyingAhead = 2;

  DiscoverAhead(std::shared_ptr<SyncClient> client, std::shared_ptr<PeerCall> call)
      : client_(std::move(client)), call_(std::move(call)) {}

  void start(int64_t since) { ask(since, 1); }

  // The replies that came since the last take, at least one.
  Future<std::vector<DiscoverReply>, std::string> take() {
    auto self = shared_from_this();
    return Future<std::vector<DiscoverReply>, std::string>([self](auto done) {
      {
        std::lock_guard lock(self->m_);
        if (!self->front_ready()) {
          self->waiter_ = [done, self] { self->hand_over(done); };
          return;
        }
      }
      self->hand_over(done);
    });
  }

 private:
  using Taken = Future<std::vector<DiscoverReply>, std::string>;

  // A reply in its place: readied once its envelopes are ready to be taken.
  struct Slot {
    DiscoverReply reply;
    bool readied = false;
  };

  bool front_ready() const { return !ready_.empty() && ready_.front().readied; }

  // Gives the waiting pass every reply there is, then asks the question held while they
  // waited.
  void hand_over(const Taken::Done& done) {
    auto out = std::make_shared<std::vector<DiscoverReply>>();
    std::optional<std::pair<int64_t, int>> resume;
    {
      std::lock_guard lock(m_);
      while (front_ready()) {
        out->push_back(std::move(ready_.front().reply));
        ready_.pop_front();
      }
      resume = std::exchange(parked_, std::nullopt);
    }
    done([out]() -> Taken::Result { return std::move(*out); });
    if (resume) ask(resume->first, resume->second);
  }

  void ask(int64_t since, int calls) {
    auto self = shared_from_this();
    call_->call("document.discover", discover_args(*client_, since))
        .on_complete([self, since, calls](Future<CborValue, std::string>::Finisher finish) {
          self->arrived(since, calls, finish());
        });
  }

  void arrived(int64_t since, int calls, std::expected<CborValue, std::string> reply) {
    DiscoverReply got;
    got.since = since;
    got.last = true;
    if (!reply) {
      std::fprintf(stderr, "[sync] discover failed: %s\n", reply.error().c_str());
    } else if (auto list = decode_envelopes(*reply); !list) {
      std::fprintf(stderr, "[sync] discover decode failed: %s\n", list.error().c_str());
    } else {
      got.envelopes = std::move(*list);
      if (!got.envelopes.empty() && sync_log_enabled())
        std::fprintf(stderr, "[sync] discover returned %zu items\n", got.envelopes.size());
    }
    int64_t next = since;
    for (const SignedEnvelope& e : got.envelopes) next = std::max(next, cursor_time(e));
    const bool again = reply_cut(got.envelopes) && next > since;
    got.last = !again || calls == kCallsPerQuestion;
    got.cut_short = again && calls == kCallsPerQuestion;
    bool ask_next = false;
    Slot* slot = nullptr;
    {
      // A deque keeps its elements where they are while others are added at its end and
      // taken from its front, and this one is not taken before it is readied.
      std::lock_guard lock(m_);
      slot = &ready_.emplace_back();
      if (!again || calls == kCallsPerQuestion) {
      } else if (ready_.size() < kRepliesAhead) {
        ask_next = true;
      } else {
        parked_ = std::make_pair(next, calls + 1);
      }
    }
    if (ask_next) ask(next, calls + 1);
    if (client_->verifies_ahead && !got.envelopes.empty()) verify(client_->doc_store.verify_ahead(got.envelopes));
    std::function<void()> wake;
    {
      std::lock_guard lock(m_);
      slot->reply = std::move(got);
      slot->readied = true;
      if (front_ready()) wake = std::exchange(waiter_, nullptr);
    }
    if (wake) wake();
  }

  // Runs a reply's verification now, or once one of those running ends.
  void verify(boost::asio::awaitable<void> task) {
    {
      std::lock_guard lock(m_);
      if (verifying_ == kVerifyingAhead) {
        verify_queue_.push_back(std::move(task));
        return;
      }
      ++verifying_;
    }
    run_verify(std::move(task));
  }
  void run_verify(boost::asio::awaitable<void> task) {
    auto self = shared_from_this();
    boost::asio::co_spawn(client_->runtime, std::move(task), [self](std::exception_ptr) { self->verified(); });
  }
  void verified() {
    std::optional<boost::asio::awaitable<void>> next;
    {
      std::lock_guard lock(m_);
      if (verify_queue_.empty()) {
        --verifying_;
        return;
      }
      next.emplace(std::move(verify_queue_.front()));
      verify_queue_.pop_front();
    }
    run_verify(std::move(*next));
  }

  std::shared_ptr<SyncClient> client_;
  std::shared_ptr<PeerCall> call_;
  std::mutex m_;
  std::deque<Slot> ready_;
  int verifying_ = 0;
  std::deque<boost::asio::awaitable<void>> verify_queue_;
  std::function<void()> waiter_;
  // The next question, held while kRepliesAhead replies wait.
  std::optional<std::pair<int64_t, int>> parked_;
};

// Once an envelope was refused for now, the session's cursor stays before it (the next
// pass asks for it again) while this pass reads on from the latest time it was sent, so
// that what follows the refused envelope still arrives. One refused for good is passed
// like one stored: it would be refused again, and verified again, on every pass. The
// replies that came while the store took earlier ones go into it together.
awaitable<void> discover(Pass& pass) {
  auto ahead = std::make_shared<DiscoverAhead>(pass.client, pass.call);
  ahead->start(pass.last_discover);
  bool held = false;
  for (;;) {
    auto taken = co_await ahead->take().async_wait(use_awaitable);
    if (!taken) co_return;
    std::vector<DiscoverReply>& replies = *taken;
    std::vector<SignedEnvelope> envelopes;
    for (const DiscoverReply& r : replies) envelopes.insert(envelopes.end(), r.envelopes.begin(), r.envelopes.end());
    const std::vector<EnvelopeOutcome> outcomes = co_await inject_reply(pass, std::move(envelopes), false);
    std::size_t at = 0;
    for (const DiscoverReply& reply : replies) {
      CursorWalk walk(reply.since);
      for (const SignedEnvelope& sent : reply.envelopes) {
        const std::size_t i = at++;
        walk.see(cursor_time(sent));
        if (i >= outcomes.size()) {
          walk.refuse();
          continue;
        }
        const EnvelopeOutcome& outcome = outcomes[i];
        switch (outcome.kind) {
          case EnvelopeOutcome::Kind::Applied: pass.changed = true; break;
          case EnvelopeOutcome::Kind::AlreadyPresent: break;
          case EnvelopeOutcome::Kind::Dropped:
            if (outcome.for_good) break;
            walk.refuse();
            note_refused_root(pass, sent, std::nullopt);
            break;
          case EnvelopeOutcome::Kind::UnknownSigner:
            walk.refuse();
            report_stalled_tree(*pass.client, StalledTree{pass.uid, sent.hash, pass.key, outcome.uid, outcome.signer_id});
            break;
        }
      }
      const int64_t result = walk.result();
      if (!held && result > reply.since) {
        std::lock_guard lock(pass.client->sessions_mutex);
        auto it = pass.client->sessions.find(pass.key);
        if (it != pass.client->sessions.end() && result > it->second.last_discover) it->second.last_discover = result;
      }
      held = held || walk.failed();
      if (reply.cut_short) pass.cut_short = true;
      if (reply.last) co_return;
    }
  }
}

// false: the pull call failed and the remaining roots are skipped.
awaitable<bool> pull_root(Pass& pass, const Hash& root) {
  SyncClient& client = *pass.client;
  auto stored = co_await client.progress->get(pass.uid, root, pass.key).async_wait(use_awaitable);
  int64_t since = stored ? *stored : 0;
  for (int calls = 1;; ++calls) {
    CborValue args = CborValue::array({CborValue::bytes(root.span()), CborValue::integer(since)});
    bool call_failed = false;
    auto list = co_await call_for_list(pass, "document.pull", std::move(args), &call_failed);
    if (!list) {
      if (call_failed) {
        std::fprintf(stderr, "[sync] pull %s failed: %s\n", root12(root).c_str(), list.error().c_str());
        co_return false;
      }
      std::fprintf(stderr, "[sync] pull %s decode failed: %s\n", root12(root).c_str(), list.error().c_str());
      co_return true;
    }
    const bool cut = reply_cut(*list);
    CursorWalk walk(since);
    std::optional<StalledTree> stall;
    const std::vector<SignedEnvelope> sent = *list;
    const std::vector<EnvelopeOutcome> outcomes = co_await inject_reply(pass, std::move(*list), true);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      walk.see(cursor_time(sent[i]));
      if (i >= outcomes.size()) {  // untried after an unknown signer
        walk.refuse();
        continue;
      }
      const EnvelopeOutcome& outcome = outcomes[i];
      if (outcome.kind == EnvelopeOutcome::Kind::Applied) pass.changed = true;
      else if (outcome.kind == EnvelopeOutcome::Kind::Dropped && !outcome.for_good) {
        walk.refuse();
        note_refused_root(pass, sent[i], root);
      } else if (outcome.kind == EnvelopeOutcome::Kind::UnknownSigner) {
        walk.refuse();
        if (!stall) {
          stall = StalledTree{pass.uid, root, pass.key, outcome.uid, outcome.signer_id};
          report_stalled_tree(client, *stall);
        }
      }
    }
    const bool stalled = stall.has_value();
    record_stall(client, pass.uid, root, pass.key, std::move(stall));
    const int64_t result = walk.result();
    if (result > since) co_await client.progress->set(pass.uid, root, pass.key, result).async_wait(use_awaitable);
    if (!cut || stalled || walk.failed() || result <= since) co_return true;
    if (calls == kCallsPerQuestion) {
      pass.cut_short = true;
      co_return true;
    }
    since = result;
  }
}

// true: the pass stopped short after it stored something new, and another should follow.
awaitable<bool> run_pass(Pass& pass) {
  if (sync_log_enabled())
    std::fprintf(stderr, "[sync] pull from %s (last_discover=%lld)\n",
                 sdk::peer_key_label(pass.key, pass.client->peer_name).c_str(),
                 static_cast<long long>(pass.last_discover));
  co_await discover(pass);
  std::vector<Hash> pulled;
  bool failed = false;
  for (const Hash& root : pass.client->scope(pass.uid)) {
    pulled.push_back(root);
    if (!co_await pull_root(pass, root)) {
      failed = true;
      break;
    }
  }
  // The list grows while its roots are pulled (a child refused in a root's pull).
  for (std::size_t k = 0; !failed && k < pass.refused_roots.size(); ++k) {
    const Hash root = pass.refused_roots[k];
    if (std::find(pulled.begin(), pulled.end(), root) != pulled.end()) continue;
    pulled.push_back(root);
    failed = !co_await pull_root(pass, root);
  }
  co_await pass.client->progress->flush().async_wait(use_awaitable);
  if (pass.client->on_pull_done) pass.client->on_pull_done(pass.changed);
  co_return pass.changed && (pass.cut_short || !pass.refused_roots.empty());
}

// Counts the task as running for as long as its frame lives.
struct RunningTask {
  explicit RunningTask(SyncClient& c) : client(c) {
    std::lock_guard lock(client.tasks_mutex);
    ++client.tasks_running;
  }
  ~RunningTask() {
    std::lock_guard lock(client.tasks_mutex);
    --client.tasks_running;
    client.tasks_cv.notify_all();
  }
  SyncClient& client;
};

}  // namespace

awaitable<void> sync_with_peer(std::shared_ptr<SyncClient> client, std::string key) {
  RunningTask running(*client);
  for (;;) {
    std::optional<Pass> pass;
    {
      std::lock_guard lock(client->sessions_mutex);
      if (auto it = client->sessions.find(key); it != client->sessions.end())
        pass = Pass{client, key, it->second.uid, it->second.peer_call, it->second.last_discover, false, false, {}};
    }
    bool more = false;
    if (pass) {
      client->passes_run.fetch_add(1);
      more = co_await run_pass(*pass);
      pass.reset();
    }
    std::lock_guard lock(client->sessions_mutex);
    auto it = client->sessions.find(key);
    if (it == client->sessions.end()) co_return;
    if (!it->second.again && !more) {
      it->second.running = false;
      co_return;
    }
    it->second.again = false;
  }
}

}  // namespace vesk::sync
