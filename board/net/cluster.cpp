// This node's part in a board of several nodes sharing one broker.
#include "board/net/cluster.h"

#include <algorithm>
#include <iterator>
#include <random>

#include "board/core/ascii.h"
#include "board/core/names.h"

namespace board {

namespace {

// The room every caller is in at logon.
constexpr std::string_view main_room = "main";
constexpr std::string_view control_stream = "board:control";
constexpr std::string_view room_length = "10000";    // entries a room's Stream keeps, about
constexpr std::string_view control_length = "1000";  // refusals the control Stream keeps
constexpr std::string_view read_count = "1000";      // entries one read takes at most
constexpr std::string_view inbox_length = "1000";    // entries a node's own Stream keeps
// A room's last lines are looked for among this many of its entries a page
// (joins and leaves are entries too), up to this many pages.
constexpr size_t recent_page_entries = 200;
constexpr int recent_pages = 5;

// One beat of a node, done by the broker at once: the node's claim on its
// name (refused while another run of it holds it), what changed of its
// callers since its last beat (all of them when full) with their accounts'
// claims (an account another live node holds is named back), the nodes
// whose claims ran out (each named to one node alone, which tells their
// rooms) and the callers of each node alive whose list changed since the
// version this node holds of it (only what changed since, when that is the
// version just before). A beat of a room at rest writes a few keys;
// a node the others took for lost is asked to tell all its callers ({2}).
// ARGV: node, epoch, expiry ms, full (1 or 0), n, n pairs of name and
// description, m, m names gone, then pairs of another node and the version
// of its callers this node holds.
constexpr std::string_view beat_script = R"(
local node, epoch, expiry, full = ARGV[1], ARGV[2], tonumber(ARGV[3]), ARGV[4] == '1'
local claim = 'board:node:' .. node
local holder = redis.call('GET', claim)
if holder and holder ~= epoch then return {0, holder} end
local version = 'board:version:' .. node
-- Taken for lost meanwhile (its callers let go): the node tells them all.
if not full and not redis.call('GET', version) then return {2} end
redis.call('SET', claim, epoch, 'PX', expiry)
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
-- A broker no node reached for two beats and more (stopped, cut off) gives
-- every node a fresh expiry to beat again before any is taken for lost.
local heard = tonumber(redis.call('GET', 'board:heard') or '0')
redis.call('SET', 'board:heard', now)
if now - heard > expiry * 2 / 3 then
  for _, other in ipairs(redis.call('ZRANGE', 'board:nodes', 0, -1)) do
    redis.call('ZADD', 'board:nodes', now + expiry, other)
  end
end
redis.call('ZADD', 'board:nodes', now + expiry, node)
local hash = 'board:callers:' .. node
local accounts = 'board:accounts'
local function let_go(name)
  local account = string.lower(name)
  if redis.call('HGET', accounts, account) == node then redis.call('HDEL', accounts, account) end
end
local changed = full
-- What changed, for the nodes that hold the version before (a name and its
-- description, or '' when it left).
local delta = {}
if full then
  for _, name in ipairs(redis.call('HKEYS', hash)) do let_go(name) end
  redis.call('DEL', hash)
end
local at = 5
local n = tonumber(ARGV[at])
at = at + 1
local taken = {}
for i = 1, n do
  local name, about = ARGV[at], ARGV[at + 1]
  at = at + 2
  local account = string.lower(name)
  local owner = redis.call('HGET', accounts, account)
  local alive = owner and owner ~= node and tonumber(redis.call('ZSCORE', 'board:nodes', owner) or '0') >= now
  if alive then
    taken[#taken + 1] = name
  else
    redis.call('HSET', accounts, account, node)
    redis.call('HSET', hash, name, about)
    delta[#delta + 1] = name
    delta[#delta + 1] = about
    changed = true
  end
end
n = tonumber(ARGV[at])
at = at + 1
for i = 1, n do
  let_go(ARGV[at])
  redis.call('HDEL', hash, ARGV[at])
  delta[#delta + 1] = ARGV[at]
  delta[#delta + 1] = ''
  at = at + 1
  changed = true
end
local changes = 'board:delta:' .. node
local before = redis.call('GET', version)
if changed or not before then
  redis.call('SET', version, redis.call('INCR', 'board:versions'))
  redis.call('DEL', changes)
  if before and not full then
    redis.call('HSET', changes, '', before)
    for i = 1, #delta, 2 do redis.call('HSET', changes, delta[i], delta[i + 1]) end
  end
end
redis.call('PEXPIRE', hash, expiry * 4)
redis.call('PEXPIRE', version, expiry * 4)
redis.call('PEXPIRE', changes, expiry * 4)
local known = {}
for i = at, #ARGV - 1, 2 do known[ARGV[i]] = ARGV[i + 1] end
local lost = {}
for _, gone in ipairs(redis.call('ZRANGEBYSCORE', 'board:nodes', '-inf', '(' .. now)) do
  redis.call('ZREM', 'board:nodes', gone)
  local callers = redis.call('HGETALL', 'board:callers:' .. gone)
  for i = 1, #callers, 2 do
    local account = string.lower(callers[i])
    if redis.call('HGET', accounts, account) == gone then redis.call('HDEL', accounts, account) end
  end
  lost[#lost + 1] = gone
  lost[#lost + 1] = callers
  redis.call('DEL', 'board:callers:' .. gone, 'board:version:' .. gone, 'board:delta:' .. gone)
end
local live = {}
for _, other in ipairs(redis.call('ZRANGEBYSCORE', 'board:nodes', now, '+inf')) do
  if other ~= node then
    local v = redis.call('GET', 'board:version:' .. other) or '0'
    live[#live + 1] = other
    live[#live + 1] = v
    if known[other] == v then
      live[#live + 1] = {}
      live[#live + 1] = 0
    elseif known[other] and redis.call('HGET', 'board:delta:' .. other, '') == known[other] then
      live[#live + 1] = redis.call('HGETALL', 'board:delta:' .. other)
      live[#live + 1] = 2
    else
      live[#live + 1] = redis.call('HGETALL', 'board:callers:' .. other)
      live[#live + 1] = 1
    end
  end
end
return {1, taken, lost, live, now}
)";

// An address refused: its key, and the entry every node caches it from.
// ARGV: address, until (ms since the epoch), for how long (ms), the
// control Stream's length.
constexpr std::string_view refuse_script = R"(
redis.call('SET', 'board:refused:' .. ARGV[1], ARGV[2], 'PX', ARGV[3])
return redis.call('XADD', 'board:control', 'MAXLEN', '~', ARGV[4], '*',
                  'kind', 'refuse', 'address', ARGV[1], 'until', ARGV[2])
)";

constexpr std::string_view kind_names[] = {"line",         "join",    "leave",
                                           "announcement", "private", "kick"};

std::string_view name_of(Relay::Kind kind) { return kind_names[static_cast<size_t>(kind)]; }

std::optional<Relay::Kind> kind_named(std::string_view name) {
  for (size_t k = 0; k < std::size(kind_names); ++k) {
    if (kind_names[k] == name) return static_cast<Relay::Kind>(k);
  }
  return std::nullopt;
}

int64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// What a node says of a caller in its hash: way, terminal, room, when it
// logged on and when it last typed (ms by the broker's clock), between tabs.
std::string described(const Cluster::Described& d) {
  return d.way + '\t' + d.terminal + '\t' + d.room + '\t' + std::to_string(d.logged_on_ms) + '\t' +
         std::to_string(d.typed_ms);
}

std::vector<std::string> split_tabs(const std::string& text) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t tab = text.find('\t', from);
    parts.push_back(text.substr(from, tab == std::string::npos ? tab : tab - from));
    if (tab == std::string::npos) return parts;
    from = tab + 1;
  }
}

uint64_t number(const std::string& text) {
  uint64_t n = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(ch - '0');
  }
  return n;
}

// A room's Stream: its name in lower case.
std::string room_stream(std::string_view room) { return "board:room:" + lower_ascii(room); }

// The ID of the newest entry in an XREVRANGE's answer; 0-0 when it has none.
std::string newest_id(const BrokerReply& r) {
  if (r.type == BrokerReply::Type::array && !r.items.empty() && !r.items[0].items.empty()) {
    return r.items[0].items[0].text;
  }
  return "0-0";
}

// An entry's fields by name; a field it lacks is empty.
class Fields {
 public:
  explicit Fields(const std::vector<BrokerReply>& fields) {
    for (size_t i = 0; i + 1 < fields.size(); i += 2)
      by_name_[fields[i].text] = &fields[i + 1].text;
  }
  const std::string& operator()(std::string_view name) const {
    static const std::string none;
    const auto it = by_name_.find(name);
    return it == by_name_.end() ? none : *it->second;
  }

 private:
  std::map<std::string_view, const std::string*> by_name_;
};

std::string fresh_epoch() {
  std::random_device random;
  const auto now = ms_since_epoch(std::chrono::system_clock::now());
  return std::to_string(now) + "-" + std::to_string(random() & 0xffffff);
}

}  // namespace

Cluster::Cluster(Server& server, ClusterOptions options)
    : server_(server),
      service_(server.service()),
      options_(std::move(options)),
      epoch_(fresh_epoch()),
      inbox_("board:to:" + options_.node) {
  commands_ = std::make_unique<BrokerConnection>(
      server_.loop(), options_.broker, [this] { commands_up(); },
      [this](const std::string& why) { lost(why); });
  reads_ = std::make_unique<BrokerConnection>(
      server_.loop(), options_.broker, [this] { reads_up(); },
      [this](const std::string& why) { lost(why); });
  timer_ = new uv_timer_t;
  uv_timer_init(server_.loop(), timer_);
  timer_->data = this;
  uv_timer_start(timer_, &Cluster::on_timer, 100, 100);
  // The server's run ends when its callers are gone, whatever this holds.
  uv_unref(reinterpret_cast<uv_handle_t*>(timer_));
}

Result<std::unique_ptr<Cluster>> Cluster::start(Server& server, ClusterOptions options) {
  std::unique_ptr<Cluster> c(new Cluster(server, std::move(options)));
  server.service().set_relay(c.get());
  c->connect();
  const auto began = Clock::now();
  while (!c->linked_) {
    const auto waited = Clock::now() - began;
    if (!c->claim_error_.empty() && waited > cluster_expiry + cluster_beat) {
      return Error{"the node name " + c->options_.node + " is held by a node on line (run " +
                   c->claim_error_ + "): give each node a name of its own (--node)"};
    }
    if (c->claim_error_.empty() && waited > cluster_patience) break;
    uv_run(server.loop(), UV_RUN_ONCE);
  }
  if (!c->linked_) {
    server.report("broker out of reach: serving this node's callers alone until it answers",
                  {{"broker", c->options_.broker.text}, {"reason", c->last_failure_}});
  }
  return c;
}

Cluster::~Cluster() {
  service_.set_relay(nullptr);
  commands_.reset();
  reads_.reset();
  if (timer_ != nullptr) {
    uv_timer_stop(timer_);
    uv_close(reinterpret_cast<uv_handle_t*>(timer_),
             [](uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); });
  }
}

void Cluster::on_timer(uv_timer_t* timer) {
  static_cast<Cluster*>(timer->data)->tick(Clock::now());
}

void Cluster::tick(Clock::time_point now) {
  if (server_.stopping() && service_.connections().empty()) {
    // The goodbyes are out, and with them the callers' leaving.
    linked_ = false;
    commands_.reset();
    reads_.reset();
    uv_timer_stop(timer_);
    return;
  }
  if (!commands_) return;
  const auto patience = linked_ ? cluster_patience : cluster_beat;
  // Either's silence closes both: not while answers wait to be read on
  // the other (an answer to a line is its delivery).
  if (!commands_->answer_waiting() && !reads_->answer_waiting()) {
    commands_->watch(now, patience);
    reads_->watch(now, patience);
  }
  if ((commands_->closed() || reads_->closed()) && now >= next_attempt_) connect();
  if (linked_ && now >= next_beat_) {
    next_beat_ = now + cluster_beat;
    beat();
  }
  const auto heard = std::max(commands_->last_answer(), reads_->last_answer());
  if (!linked_ && ever_linked_ && !told_out_ && now - heard >= cluster_patience) {
    told_out_ = true;
    server_.report("other nodes out of reach: callers told", {{"node", options_.node}});
    tell_all(service_.text(BoardText::cluster_out_of_reach));
  }
  give_up_old(now, false);
}

void Cluster::connect() {
  next_attempt_ = Clock::now() + cluster_retry;
  handshaken_ = false;
  reading_ = false;
  commands_->open();
  reads_->open();
}

// The broker's data as first seen (a key made once), the room's last entry
// the first time, and this node's claim with its first beat.
void Cluster::commands_up() {
  commands_->send({"SET", "board:generation", epoch_, "NX"}, nullptr);
  commands_->send({"GET", "board:generation"}, [this](const BrokerReply& r) {
    if (r.type != BrokerReply::Type::text) return;
    if (generation_.empty()) {
      generation_ = r.text;
    } else if (r.text != generation_) {
      // Restarted without its data: what it holds now is read from the start.
      server_.report("the broker came back without its data: reading its Streams from the start",
                     {{"broker", options_.broker.text}});
      generation_ = r.text;
      for (auto& [stream, id] : read_from_) id = "0-0";
      // What the old broker took and this node had not read back is gone
      // with it: sent again, and told to its typist if that fails too.
      for (auto& [seq, own] : own_) own.taken = false;
    }
  });
  if (!read_from_.contains(std::string(control_stream))) {
    // What was sent this node's callers before it started is no news to them.
    commands_->send({"XREVRANGE", inbox_, "+", "-", "COUNT", "1"},
                    [this](const BrokerReply& r) { read_from_.emplace(inbox_, newest_id(r)); });
    const std::string main_stream = room_stream(main_room);
    commands_->send({"XREVRANGE", main_stream, "+", "-", "COUNT", "1"},
                    [this, main_stream](const BrokerReply& r) {
                      read_from_.emplace(main_stream, newest_id(r));
                      read_from_[std::string(control_stream)] = "0-0";
                    });
  }
  beat();
}

void Cluster::reads_up() {
  if (handshaken_) link_up();
}

void Cluster::lost(const std::string& why) {
  if (losing_) return;
  losing_ = true;
  last_failure_ = why;
  // What the broker holds of this node's callers is told whole again.
  beat_full_ = true;
  // Rooms whose last lines will not come now are read from about now.
  for (const std::string& stream : unread_) read_from_.try_emplace(stream, about_now());
  unread_.clear();
  const bool was_linked = linked_;
  linked_ = false;
  handshaken_ = false;
  reading_ = false;
  if (commands_) commands_->close(why);
  if (reads_) reads_->close(why);
  losing_ = false;
  if (!was_linked) return;
  server_.report("broker link lost", {{"broker", options_.broker.text}, {"reason", why}});
  // Lines on their way are shown to this node's callers now; the others get
  // them when the link is back (a private line was echoed to its typist).
  for (auto& [seq, own] : own_) {
    if (own.shown_here) continue;
    own.shown_here = true;
    show_here(own);
  }
}

void Cluster::link_up() {
  if (linked_ || !read_from_.contains(std::string(control_stream))) return;
  give_up_old(Clock::now(), true);
  linked_ = true;
  ever_linked_ = true;
  claim_error_.clear();
  next_beat_ = Clock::now() + cluster_beat;
  server_.report("linked to the broker",
                 {{"broker", options_.broker.text}, {"node", options_.node}});
  if (told_out_) {
    told_out_ = false;
    tell_all(service_.text(BoardText::cluster_back));
  }
  for (auto& [seq, own] : own_) {
    own.resent = true;
    send(seq, own);
  }
  for (const auto& [address, until] : refusals_unsent_) send_refusal(address, until);
  refusals_unsent_.clear();
  read_more();
}

// Lines not read back in time are given up (and shown here, if they were
// not yet); so is a line sent again once already, when the link comes back
// a second time. Linked, a line still on its way has the patience of a
// broker that answers late on top. A typist is told of a line of theirs
// only when the broker never took it: one it took reaches the other nodes
// from its Stream, however late this node reads it back.
void Cluster::give_up_old(Clock::time_point now, bool relinking) {
  const auto limit = linked_ ? cluster_give_up + cluster_patience : cluster_give_up;
  for (auto it = own_.begin(); it != own_.end();) {
    Own& own = it->second;
    if (now - own.at <= limit && !(relinking && own.resent)) {
      ++it;
      continue;
    }
    if (!own.shown_here) show_here(own);
    const bool typed = own.kind == Kind::line || own.kind == Kind::private_line;
    if (typed && own.connection != 0 && !own.taken) {
      service_.notify(own.connection,
                      service_.text(BoardText::cluster_not_delivered, {{"LINE", own.shown}}));
    }
    it = own_.erase(it);
  }
}

void Cluster::beat() {
  std::vector<std::string> argv = {"EVAL",
                                   std::string(beat_script),
                                   "0",
                                   options_.node,
                                   epoch_,
                                   std::to_string(cluster_expiry.count()),
                                   beat_full_ ? "1" : "0"};
  const int64_t broker_now = ms_since_epoch(std::chrono::system_clock::now()) + broker_ahead_ms_;
  std::map<std::string, Described> now_here;
  for (CallerOnLine& c : service_.on_line(Service::Clock::now())) {
    std::replace(c.terminal.begin(), c.terminal.end(), '\t', ' ');
    now_here.emplace(c.name, Described{std::move(c.way), std::move(c.terminal), std::move(c.room),
                                       broker_now - 1000 * static_cast<int64_t>(c.on_for.count()),
                                       broker_now - 1000 * static_cast<int64_t>(c.idle.count())});
  }
  // Told again: a caller new since the last beat or changed (the times
  // within a beat or two of what was told are the same times, seen a second
  // apart).
  const auto same = [](const Described& a, const Described& b) {
    constexpr int64_t near_ms = 2 * cluster_beat.count();
    return a.way == b.way && a.terminal == b.terminal && a.room == b.room &&
           std::abs(a.logged_on_ms - b.logged_on_ms) <= near_ms &&
           std::abs(a.typed_ms - b.typed_ms) <= near_ms;
  };
  std::vector<std::string> told;
  for (const auto& [name, d] : now_here) {
    const auto was = told_.find(name);
    if (!beat_full_ && was != told_.end() && same(was->second, d)) continue;
    told.push_back(name);
    told.push_back(described(d));
    told_[name] = d;
  }
  argv.push_back(std::to_string(told.size() / 2));
  argv.insert(argv.end(), told.begin(), told.end());
  std::vector<std::string> gone;
  for (auto it = told_.begin(); it != told_.end();) {
    if (now_here.contains(it->first)) {
      ++it;
      continue;
    }
    gone.push_back(it->first);
    it = told_.erase(it);
  }
  argv.push_back(std::to_string(gone.size()));
  argv.insert(argv.end(), gone.begin(), gone.end());
  for (const auto& [node, known] : others_) {
    argv.push_back(node);
    argv.push_back(known.version);
  }
  beat_full_ = false;
  commands_->send({"PING"}, nullptr);
  commands_->send(argv, [this](const BrokerReply& r) { beat_answered(r); });
}

void Cluster::beat_answered(const BrokerReply& r) {
  if (r.type != BrokerReply::Type::array || r.items.empty()) {
    server_.report("broker refused the beat", {{"error", r.text}});
    beat_full_ = true;
    return;
  }
  if (r.items[0].integer == 2) {
    beat_full_ = true;
    next_beat_ = Clock::now();
    return;
  }
  if (r.items[0].integer == 0) {
    const std::string holder = r.items.size() > 1 ? r.items[1].text : "";
    if (claim_error_.empty()) {
      server_.report("node name held by another node on line",
                     {{"node", options_.node}, {"run", holder}});
    }
    claim_error_ = holder.empty() ? "?" : holder;
    lost("the node name is held by another node");
    return;
  }
  if (r.items.size() < 4) return;
  if (!handshaken_) {
    handshaken_ = true;
    if (reads_->up()) link_up();
  }
  for (const BrokerReply& name : r.items[1].items) {
    told_.erase(name.text);  // not in the node's list: nothing to take back
    server_.report("account on line on another node: logged off here", {{"name", name.text}});
    service_.close_account(name.text, service_.text(BoardText::cluster_account_elsewhere));
  }
  if (r.items.size() > 4) {
    const auto broker_ms = static_cast<int64_t>(r.items[4].integer);
    broker_ahead_ms_ = broker_ms - ms_since_epoch(std::chrono::system_clock::now());
  }
  const auto& lost_nodes = r.items[2].items;
  for (size_t i = 0; i + 1 < lost_nodes.size(); i += 2) {
    const auto& fields = lost_nodes[i + 1].items;
    // Each room is told of the callers it lost.
    std::map<std::string, std::string> names_by_room;
    for (size_t f = 0; f + 1 < fields.size(); f += 2) {
      const std::vector<std::string> about = split_tabs(fields[f + 1].text);
      std::string& names = names_by_room[about.size() > 2 ? about[2] : std::string(main_room)];
      names += (names.empty() ? "" : ", ") + fields[f].text;
    }
    server_.report("node lost", {{"node", lost_nodes[i].text}});
    others_.erase(lost_nodes[i].text);
    for (const auto& [room, names] : names_by_room) {
      const std::string news = service_.text(BoardText::cluster_node_lost,
                                             {{"NODE", lost_nodes[i].text}, {"NAMES", names}});
      if (!add_own(Own{Kind::announcement, 0, "", room, news, Clock::now()})) {
        service_.show_room(room, news);
      }
    }
  }
  // Each live node's callers, as it last told them where they changed.
  const auto& live = r.items[3].items;
  std::map<std::string, Others> alive;
  for (size_t i = 0; i + 3 < live.size(); i += 4) {
    const std::string& node = live[i].text;
    Others& o = alive[node];
    const long long how = live[i + 3].integer;  // 0 the same, 1 all of it, 2 what changed
    const auto known = others_.find(node);
    if (how != 1 && known != others_.end()) o = std::move(known->second);
    if (how == 0) continue;
    o.version = live[i + 1].text;
    const auto& fields = live[i + 2].items;
    for (size_t f = 0; f + 1 < fields.size(); f += 2) {
      const std::string& name = fields[f].text;
      if (name.empty()) continue;  // the version the changes are from
      const std::vector<std::string> about = split_tabs(fields[f + 1].text);
      if (about.size() < 5) {
        o.callers.erase(name);  // left
        continue;
      }
      o.callers[name] =
          Other{name, node,
                Described{about[0], about[1], about[2], static_cast<int64_t>(number(about[3])),
                          static_cast<int64_t>(number(about[4]))}};
    }
  }
  others_ = std::move(alive);
}

std::vector<CallerOnLine> Cluster::elsewhere() const {
  const int64_t broker_now = ms_since_epoch(std::chrono::system_clock::now()) + broker_ahead_ms_;
  const auto seconds_since = [broker_now](int64_t ms) {
    return std::chrono::seconds(std::max<int64_t>(0, broker_now - ms) / 1000);
  };
  std::vector<CallerOnLine> all;
  for (const auto& [node, o] : others_) {
    for (const auto& [name, c] : o.callers) {
      all.push_back({c.name, "", c.about.way, c.about.terminal, c.about.room,
                     seconds_since(c.about.typed_ms), seconds_since(c.about.logged_on_ms), node});
    }
  }
  return all;
}

const Cluster::Other* Cluster::other_named(std::string_view name) const {
  for (const auto& [node, o] : others_) {
    for (const auto& [n, c] : o.callers) {
      if (same_name(n, name)) return &c;
    }
  }
  return nullptr;
}

void Cluster::read_more() {
  if (!linked_ || reading_) return;
  reading_ = true;
  std::vector<std::string> argv = {
      "XREAD",  "COUNT", std::string(read_count), "BLOCK", std::to_string(cluster_beat.count()),
      "STREAMS"};
  for (const auto& [stream, id] : read_from_) argv.push_back(stream);
  for (const auto& [stream, id] : read_from_) argv.push_back(id);
  reads_->send(argv, [this](const BrokerReply& r) {
    reading_ = false;
    entries(r);
    read_more();
  });
}

// XREAD's answer: none when the wait ran out, else per Stream its entries
// (each an ID and its fields).
void Cluster::entries(const BrokerReply& r) {
  if (r.type == BrokerReply::Type::error) {
    server_.report("broker refused the read", {{"error", r.text}});
    return;
  }
  for (const BrokerReply& stream : r.items) {
    if (stream.items.size() < 2) continue;
    const std::string& name = stream.items[0].text;
    for (const BrokerReply& e : stream.items[1].items) {
      if (e.items.size() < 2) continue;
      read_from_[name] = e.items[0].text;
      entry(name, e.items[0].text, e.items[1].items);
    }
  }
}

void Cluster::entry(const std::string& stream, const std::string&,
                    const std::vector<BrokerReply>& fields) {
  const Fields field(fields);
  const std::string& node = field("node");
  const std::string& epoch = field("epoch");
  const uint64_t seq = number(field("seq"));
  if (stream == inbox_) {
    if (first_time(stream, node, epoch, seq))
      for_caller(field("kind"), field("to"), field("shown"));
    return;
  }
  if (stream == control_stream) {
    if (field("kind") != "refuse") return;
    const auto until = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(static_cast<int64_t>(number(field("until")))));
    if (until > std::chrono::system_clock::now()) refused_[field("address")] = until;
    return;
  }
  if (!kind_named(field("kind")) || !first_time(stream, node, epoch, seq)) return;
  if (node == options_.node && epoch == epoch_) {
    const auto it = own_.find(seq);
    if (it == own_.end()) return;  // given up on, and shown here then
    Own own = std::move(it->second);
    own_.erase(it);
    if (own.shown_here) return;
    show_here(own);
    return;
  }
  service_.show_room(field("room"), field("shown"));
}

bool Cluster::first_time(const std::string& stream, const std::string& node,
                         const std::string& epoch, uint64_t seq) {
  if (seq == 0) return false;
  uint64_t& shown_up_to = shown_up_to_[stream + '\n' + node + '\n' + epoch];
  if (seq <= shown_up_to) return false;
  shown_up_to = seq;
  return true;
}

void Cluster::show_here(const Own& own) {
  service_.show_room(own.room, own.shown, own.kind == Kind::line ? 0 : own.connection);
}

const std::string& Cluster::stream_of(std::string_view room) {
  std::string key = room_stream(room);
  // Its last lines asked for: read from the last of them, once they come.
  if (const auto pending = unread_.find(key); pending != unread_.end()) return *pending;
  // A room new to this node is read from about now: what was said there
  // before its first caller here came is no news to anyone here.
  return read_from_.try_emplace(std::move(key), about_now()).first->first;
}

std::string Cluster::about_now() const {
  const int64_t now_ms = ms_since_epoch(std::chrono::system_clock::now()) + broker_ahead_ms_;
  return std::to_string(now_ms - cluster_beat.count()) + "-0";
}

namespace {

// A private line or a kick: for one caller of another node, through its
// Stream, never read back here.
bool for_one_caller(Relay::Kind kind) {
  return kind == Relay::Kind::private_line || kind == Relay::Kind::kick;
}

}  // namespace

bool Cluster::add_own(Own own) {
  const uint64_t seq = ++sequence_;
  const bool for_one = for_one_caller(own.kind);
  if (!for_one) stream_of(own.room);
  // Out of reach, the caller of this shows a room's line to this node's
  // callers; a private line's command has echoed it.
  own.shown_here = for_one || !linked_;
  const Own& kept = own_.emplace(seq, std::move(own)).first->second;
  if (!linked_) return false;
  send(seq, kept);
  return true;
}

bool Cluster::publish(Kind kind, int connection, std::string_view caller, std::string_view room,
                      std::string_view shown) {
  return add_own(Own{kind, connection, std::string(caller), std::string(room), std::string(shown),
                     Clock::now()});
}

void Cluster::send(uint64_t seq, const Own& own) {
  const bool for_one = for_one_caller(own.kind);
  std::vector<std::string> argv = {"XADD"};
  if (for_one) {
    argv.insert(argv.end(),
                {"board:to:" + own.to_node, "MAXLEN", "~", std::string(inbox_length), "*"});
  } else {
    argv.insert(argv.end(), {stream_of(own.room), "MAXLEN", "~", std::string(room_length), "*"});
  }
  argv.insert(argv.end(), {"node", options_.node, "epoch", epoch_, "seq", std::to_string(seq),
                           "kind", std::string(name_of(own.kind)), "shown", own.shown});
  if (for_one) {
    argv.insert(argv.end(), {"to", own.to});
  } else {
    argv.insert(argv.end(), {"caller", own.caller, "room", own.room});
  }
  commands_->send(argv, [this, seq](const BrokerReply& r) {
    if (r.type == BrokerReply::Type::error) {
      server_.report("broker refused a line", {{"error", r.text}});
      return;
    }
    const auto it = own_.find(seq);
    if (it == own_.end()) return;
    // Never read back here: taken, it is done.
    if (for_one_caller(it->second.kind)) {
      own_.erase(it);
    } else {
      it->second.taken = true;
    }
  });
}

bool Cluster::refused(std::string_view address) const {
  const auto it = refused_.find(std::string(address));
  return it != refused_.end() && it->second > std::chrono::system_clock::now();
}

void Cluster::refuse(std::string_view address, std::chrono::seconds how_long) {
  const auto until = std::chrono::system_clock::now() + how_long;
  refused_[std::string(address)] = until;
  const int64_t until_ms = ms_since_epoch(until);
  if (!linked_) {
    refusals_unsent_.emplace_back(std::string(address), until_ms);
    return;
  }
  send_refusal(std::string(address), until_ms);
}

void Cluster::send_refusal(const std::string& address, int64_t until_ms) {
  const int64_t left = until_ms - ms_since_epoch(std::chrono::system_clock::now());
  if (left <= 0) return;
  commands_->send({"EVAL", std::string(refuse_script), "0", address, std::to_string(until_ms),
                   std::to_string(left), std::string(control_length)},
                  nullptr);
}

bool Cluster::to_caller_elsewhere(Kind kind, int connection, std::string_view name,
                                  std::string_view shown) {
  if (passing_on_) return false;
  const Other* to = other_named(name);
  // A kick is done by the other node now or not at all; a private line is
  // kept as a room's line is, until the broker takes it.
  if (to == nullptr || (kind == Kind::kick && !linked_)) return false;
  Own own{kind, connection, "", "", std::string(shown), Clock::now()};
  own.to = to->name;
  own.to_node = to->node;
  add_own(std::move(own));
  return true;
}

void Cluster::for_caller(const std::string& kind, const std::string& name,
                         const std::string& shown) {
  if (kind == name_of(Kind::private_line)) {
    if (const std::optional<int> connection = service_.connection_of(name)) {
      service_.notify(*connection, shown);
    }
  } else if (kind == name_of(Kind::kick)) {
    // Done here or nowhere: never passed on again.
    passing_on_ = true;
    service_.kick(name, shown, Service::Clock::now());
    passing_on_ = false;
  }
}

bool Cluster::show_recent(int connection, std::string_view room, size_t lines) {
  if (!linked_ || lines == 0) return false;
  auto recent = std::make_shared<Recent>();
  recent->connection = connection;
  recent->room = std::string(room);
  recent->lines = lines;
  std::string key = room_stream(room);
  const auto read = read_from_.find(key);
  if (read != read_from_.end()) {
    // Up to the last entry this node has shown of the room: what comes
    // after it, the caller is shown as it comes.
    recent->stream = read->first;
    recent_page(recent, read->second);
    return true;
  }
  // A room new to this node is read from the last entry of this answer,
  // which the broker gives before any entry this node sends it next.
  recent->stream = *unread_.insert(std::move(key)).first;
  recent->fresh = true;
  recent_page(recent, "+");
  return true;
}

namespace {

// An entry's ID ("MS-SEQ") as two numbers, to compare.
std::pair<uint64_t, uint64_t> id_parts(const std::string& id) {
  const size_t dash = id.find('-');
  return {number(id.substr(0, dash)), dash == std::string::npos ? 0 : number(id.substr(dash + 1))};
}

}  // namespace

void Cluster::recent_page(const std::shared_ptr<Recent>& recent, const std::string& before) {
  commands_->send(
      {"XREVRANGE", recent->stream, before, "-", "COUNT", std::to_string(recent_page_entries)},
      [this, recent](const BrokerReply& r) {
        if (r.type != BrokerReply::Type::array) {
          // Refused: a room new here is read from about now, as without them.
          if (recent->fresh && unread_.erase(recent->stream) > 0) {
            read_from_.try_emplace(recent->stream, about_now());
          }
          return;
        }
        std::optional<std::pair<uint64_t, uint64_t>> newest_read;
        if (recent->fresh && recent->pages == 0) {
          const std::string newest = newest_id(r);
          const bool made = read_from_.try_emplace(recent->stream, newest).second;
          unread_.erase(recent->stream);
          // Read from an earlier answer's entry on: what came after it is
          // shown as it comes.
          if (made) {
            first_read_[recent->stream] = newest;
          } else {
            newest_read = id_parts(first_read_[recent->stream]);
          }
        }
        std::string last;
        for (const BrokerReply& e : r.items) {
          if (e.items.size() < 2) continue;
          last = e.items[0].text;
          if (newest_read && id_parts(last) > *newest_read) continue;
          const Fields field(e.items[1].items);
          if (field("kind") != name_of(Kind::line)) continue;
          std::string key = field("node") + '\n' + field("epoch") + '\n' + field("seq");
          auto& found = recent->found;
          const auto again = std::find_if(found.begin(), found.end(),
                                          [&key](const auto& k) { return k.first == key; });
          if (again != found.end()) found.erase(again);
          found.emplace_back(std::move(key), field("shown"));
          if (found.size() == recent->lines) break;
        }
        const bool more = r.items.size() == recent_page_entries &&
                          recent->found.size() < recent->lines && ++recent->pages < recent_pages;
        if (more) {
          recent_page(recent, "(" + last);
          return;
        }
        if (recent->found.empty()) return;
        std::string shown = service_.text(BoardText::recent_start, {{"ROOM", recent->room}});
        for (auto it = recent->found.rbegin(); it != recent->found.rend(); ++it) {
          shown += it->second;
        }
        shown += service_.text(BoardText::recent_end);
        service_.notify(recent->connection, shown);
      });
}

bool Cluster::on_line_elsewhere(std::string_view name) const {
  return other_named(name) != nullptr;
}

}  // namespace board
