#include "dualcache/redis_level.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dualcache/redis_url.hpp"
#include "redis_processes.hpp"

namespace veltrax::store {
namespace {

using namespace std::chrono_literals;
using testing::RedisServer;
using testing::ScriptedServer;
using testing::SilentServer;
using Outcome = RedisLevel::Lookup::Outcome;
using Changed = RedisLevel::Changed::Outcome;
using Keys = std::vector<std::string>;

constexpr const char *key_namespace = "veltrax:kline:";

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A change made now, by a store that knew nothing of the key: written unless a later
// change stands.
bool put(RedisLevel &level, std::string_view key, std::string_view value) {
    return level.put(key, value, {}, now_ms()).outcome == Changed::applied;
}

// Whether a value was there; nothing when Redis is unavailable.
std::optional<bool> erase(RedisLevel &level, std::string_view key) {
    RedisLevel::Changed removed = level.erase(key, {}, now_ms());
    if (removed.outcome == Changed::unavailable) return std::nullopt;
    return removed.held;
}

// ---- the URL ----

TEST(RedisUrl, ReadsEveryPart) {
    struct Case {
        const char *url;
        RedisAddress expected;
    };
    const Case cases[] = {
        {"redis://cache.desk", {"cache.desk", 6379, 0, "", ""}},
        {"REDIS://cache.desk:6380/2", {"cache.desk", 6380, 2, "", ""}},
        {"redis://10.0.0.5:6379/", {"10.0.0.5", 6379, 0, "", ""}},
        {"redis://:s3cret@cache.desk:7000/1", {"cache.desk", 7000, 1, "", "s3cret"}},
        {"redis://desk:p%40ss%3Aword@cache.desk", {"cache.desk", 6379, 0, "desk", "p@ss:word"}},
        // Unescaped '@', '/' and '?' in a password: the last '@' ends the credentials.
        {"redis://desk:a/b@c?d@cache.desk:6379/3", {"cache.desk", 6379, 3, "desk", "a/b@c?d"}},
        {"redis://[::1]:6390/4", {"::1", 6390, 4, "", ""}},
        {"redis://:@cache.desk", {"cache.desk", 6379, 0, "", ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        RedisAddress address = parse_redis_url(c.url);
        EXPECT_EQ(address.host, c.expected.host);
        EXPECT_EQ(address.port, c.expected.port);
        EXPECT_EQ(address.db, c.expected.db);
        EXPECT_EQ(address.user, c.expected.user);
        EXPECT_EQ(address.password, c.expected.password);
    }
}

TEST(RedisUrl, RefusesWhatItCannotUseAndSaysWhy) {
    struct Case {
        const char *url;
        const char *says;
    };
    const Case cases[] = {
        {"cache.desk:6379", "no redis://"},
        {"http://cache.desk", "scheme must be redis://"},
        {"rediss://cache.desk:6380/0", "(TLS) needs a hiredis with TLS support"},
        {"redis://", "no host"},
        {"redis://:6379/0", "no host"},
        {"redis://cache.desk:", "port must be a number"},
        {"redis://cache.desk:0", "port must be a number"},
        {"redis://cache.desk:65536", "port must be a number"},
        {"redis://cache.desk:-1", "port must be a number"},
        {"redis://cache.desk/one", "database after '/' must be a number"},
        {"redis://cache.desk/0/1", "database after '/' must be a number"},
        {"redis://cache.desk?db=1", "no ?options"},
        {"redis://desk@cache.desk", "a user needs a password"},
        {"redis://desk:@cache.desk", "empty password"},
        {"redis://:%zz@cache.desk", "password has a bad %-escape"},
        {"redis://:abc%4@cache.desk", "password has a bad %-escape"},
        {"redis://[::1:6379", "closing ']'"},
        {"redis://[::1]6379", "after the IPv6 address"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        try {
            parse_redis_url(c.url);
            ADD_FAILURE() << "accepted";
        } catch (const CacheUrlError &error) {
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find("redis://[user:password@]host:port/db"),
                      std::string::npos);
        }
    }
}

TEST(RedisUrl, ErrorsNeverRepeatThePasswordWhereverItLands) {
    // Mistyped URLs put the password where a host, port, database or option belongs.
    const char *urls[] = {
        "redis://desk:hunter2",         "redis://desk:hunter2@cache.desk:hunter2",
        "redis://cache.desk/hunter2",   "redis://:hunter2@cache.desk?password=hunter2",
        "redis://:hunter2%@cache.desk", "ftp://:hunter2@cache.desk",
        "redis://hunter2@cache.desk",
    };
    for (const char *url : urls) {
        SCOPED_TRACE(url);
        EXPECT_THROW(
            {
                try {
                    parse_redis_url(url);
                } catch (const CacheUrlError &error) {
                    EXPECT_EQ(std::string(error.what()).find("hunter2"), std::string::npos)
                        << error.what();
                    throw;
                }
            },
            CacheUrlError);
    }
}

TEST(RedisUrl, IsDescribedWithoutCredentials) {
    EXPECT_EQ(parse_redis_url("redis://desk:hunter2@cache.desk/2").described(),
              "redis://cache.desk:6379/2");
    EXPECT_EQ(parse_redis_url("redis://[::1]:6390").described(), "redis://[::1]:6390/0");
}

// ---- the level against a real redis-server ----

class RedisLevelTest : public ::testing::Test {
protected:
    // Short timeouts and back-off, so faults show quickly; the clock is ours to move.
    RedisLevel::Options quick() {
        RedisLevel::Options options;
        options.connect_timeout = 300ms;
        options.command_timeout = 300ms;
        options.first_retry = 1s;
        options.longest_retry = 4s;
        options.clock = [this] { return now_; };
        return options;
    }

    RedisLevel level_at(const std::string &url, RedisLevel::Options options,
                        std::string space = key_namespace) {
        return RedisLevel(parse_redis_url(url), std::move(space), std::move(options),
                          [this](const char *message, std::vector<std::string> values) {
                              std::string line = message;
                              for (const std::string &value : values)
                                  line.replace(line.find("{}"), 2, value);
                              warnings_.push_back(line);
                          });
    }
    RedisLevel level_at(const std::string &url) { return level_at(url, quick()); }
    // For servers that only answer what a test scripts: one connection, no tracking.
    RedisLevel untracked_at(const std::string &url) {
        RedisLevel::Options options = quick();
        options.track_changes = false;
        return level_at(url, options);
    }
    static std::string local(int port) {
        return "redis://127.0.0.1:" + std::to_string(port) + "/0";
    }

    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1h;
    std::vector<std::string> warnings_;
};

std::string every_byte_value() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    return bytes + std::string("\0\0tail\r\n$-1\r\n", 14);
}

TEST_F(RedisLevelTest, BinaryValuesAndKeysComeBackExactly) {
    RedisServer server;
    RedisLevel level = level_at(server.url());
    std::string large(5 << 20, '\0');
    for (std::size_t i = 0; i < large.size(); i += 4093) large[i] = static_cast<char>(i);
    const std::pair<std::string, std::string> entries[] = {
        {"AAPL|5m|200|adj", every_byte_value()},
        {std::string("nul\0key", 7), "v"},
        {"empty", ""},
        {"large", large},
    };
    for (const auto &[key, value] : entries) ASSERT_TRUE(put(level, key, value));
    for (const auto &[key, value] : entries) {
        RedisLevel::Lookup found = level.get(key);
        EXPECT_EQ(found.outcome, Outcome::hit);
        EXPECT_TRUE(found.value == value) << key << ": " << found.value.size() << " bytes";
    }
    // Stored under the namespace, as the value given.
    EXPECT_EQ(server.command({"STRLEN", "veltrax:kline:large"}), std::to_string(large.size()));

    EXPECT_EQ(level.get("absent").outcome, Outcome::miss);
    EXPECT_EQ(level.contains("large"), true);
    EXPECT_EQ(level.contains("absent"), false);
    EXPECT_TRUE(put(level, "empty", "replaced"));
    EXPECT_EQ(level.get("empty").value, "replaced");
    EXPECT_EQ(erase(level, "empty"), true);
    EXPECT_EQ(erase(level, "empty"), false);
    EXPECT_EQ(level.get("empty").outcome, Outcome::miss);
    EXPECT_TRUE(warnings_.empty());
}

TEST_F(RedisLevelTest, PrefixListingTakesGlobCharactersLiterally) {
    RedisServer server;
    RedisLevel level = level_at(server.url());
    for (const char *key : {"a*b", "a?c", "a[1]", "a[", "a]", "a\\d", "ab", "axb", "b*", "^a"})
        ASSERT_TRUE(put(level, key, "v"));
    // Other users of the same Redis, and a namespace that only starts like ours.
    server.command({"SET", "other:app:a*b", "x"});
    server.command({"SET", "veltrax:klinex:a*b", "x"});
    server.command({"SET", "veltrax:kline", "x"});

    struct Case {
        const char *prefix;
        Keys expected;
    };
    const Case cases[] = {
        {"a*", {"a*b"}},        {"a?", {"a?c"}},
        {"a[", {"a[", "a[1]"}}, {"a]", {"a]"}},
        {"a\\", {"a\\d"}},      {"a", {"a*b", "a?c", "a[", "a[1]", "a\\d", "a]", "ab", "axb"}},
        {"^", {"^a"}},          {"c", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prefix);
        EXPECT_EQ(level.keys_with_prefix(c.prefix), c.expected);
    }
    EXPECT_EQ(level.keys(),
              (Keys{"^a", "a*b", "a?c", "a[", "a[1]", "a\\d", "a]", "ab", "axb", "b*"}));
}

TEST_F(RedisLevelTest, ListingWalksTheWholeCursorAndNamespacesStayApart) {
    RedisServer server;
    RedisLevel level = level_at(server.url());
    // A namespace with glob characters of its own.
    RedisLevel other = level_at(server.url(), quick(), "desk[2]*:");
    Keys expected;
    for (int i = 0; i < 2500; ++i) {
        std::string key = "SPY|1m|" + std::to_string(10000 + i);
        ASSERT_TRUE(put(level, key, "v"));
        expected.push_back(key);
    }
    ASSERT_TRUE(put(other, "SPY|1m|x", "w"));
    ASSERT_TRUE(put(other, "QQQ", "w"));
    EXPECT_EQ(level.keys_with_prefix("SPY|"), expected);
    EXPECT_EQ(other.keys(), (Keys{"QQQ", "SPY|1m|x"}));
    EXPECT_EQ(other.get("SPY|1m|10000").outcome, Outcome::miss);
    EXPECT_THROW(level_at(server.url(), quick(), ""), std::invalid_argument);
}

TEST_F(RedisLevelTest, DatabasesAreSelected) {
    RedisServer server;
    RedisLevel zero = level_at(server.url(0));
    RedisLevel three = level_at(server.url(3));
    ASSERT_TRUE(put(three, "k", "in three"));
    EXPECT_EQ(zero.get("k").outcome, Outcome::miss);
    EXPECT_EQ(three.get("k").value, "in three");

    RedisLevel beyond = level_at(server.url(99));
    EXPECT_EQ(beyond.get("k").outcome, Outcome::unavailable);
    EXPECT_EQ(warnings_, Keys{"shared cache redis://127.0.0.1:" + std::to_string(server.port()) +
                              "/99 unavailable: database 99 refused: ERR DB index is out of range; "
                              "using the local cache"});
}

TEST_F(RedisLevelTest, ForeignValuesAtOurKeysAreMisses) {
    RedisServer server;
    RedisLevel::Options options = quick();
    options.largest_value = 1 << 20;
    RedisLevel level = level_at(server.url(), options);
    server.command({"RPUSH", "veltrax:kline:list", "a", "b"});
    server.command({"HSET", "veltrax:kline:hash", "f", "v"});
    server.command({"SET", "veltrax:kline:huge", std::string(3 << 20, 'x')});
    ASSERT_TRUE(put(level, "fine", "bars"));

    EXPECT_EQ(level.get("list").outcome, Outcome::miss);
    EXPECT_EQ(level.get("hash").outcome, Outcome::miss);
    EXPECT_EQ(level.get("huge").outcome, Outcome::miss);
    // What get would not take, contains does not claim.
    for (const char *key : {"list", "hash", "huge"}) EXPECT_EQ(level.contains(key), false) << key;
    EXPECT_EQ(warnings_, Keys{"shared cache " + server.url() +
                              " holds more than 1048576 bytes at huge; "
                              "read as a miss"});
    // The connection left halfway through the huge reply is replaced quietly.
    EXPECT_EQ(level.get("fine").value, "bars");
    EXPECT_FALSE(level.in_outage());
    // A put replaces a foreign value.
    ASSERT_TRUE(put(level, "list", "mine"));
    EXPECT_EQ(level.get("list").value, "mine");
}

TEST_F(RedisLevelTest, AuthenticatesAndKeepsThePasswordOutOfEveryLine) {
    RedisServer server("desk-s3cret");
    std::string where = "redis://127.0.0.1:" + std::to_string(server.port()) + "/0";
    // The keys, the channel invalidations come on, and the commands.
    server.command({"ACL", "SETUSER", "trader", "on", ">trader-s3cret", "~*",
                    "&__redis__:invalidate", "+@all"});

    RedisLevel by_password = level_at(server.url());
    EXPECT_TRUE(put(by_password, "k", "v"));
    RedisLevel as_user =
        level_at("redis://trader:trader-s3cret@127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(as_user.get("k").value, "v");
    EXPECT_TRUE(warnings_.empty());

    RedisLevel wrong = level_at("redis://:wrong-s3cret@127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(wrong.get("k").outcome, Outcome::unavailable);
    RedisLevel wrong_user =
        level_at("redis://trader:wrong-s3cret@127.0.0.1:" + std::to_string(server.port()));
    EXPECT_FALSE(put(wrong_user, "k", "v"));
    RedisLevel none = level_at(where);
    EXPECT_EQ(none.keys(), std::nullopt);
    ASSERT_EQ(warnings_.size(), 3u);
    const std::string refused =
        "shared cache " + where +
        " unavailable: authentication refused: WRONGPASS invalid username-password "
        "pair or user is disabled.; using the local cache";
    EXPECT_EQ(warnings_[0], refused);
    EXPECT_EQ(warnings_[1], refused);
    EXPECT_EQ(warnings_[2],
              "shared cache " + where +
                  " unavailable: CLIENT ID refused: NOAUTH Authentication required.; using the "
                  "local cache");
    for (const std::string &line : warnings_)
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(wrong.where(), where);
}

TEST_F(RedisLevelTest, AServerThatEchoesThePasswordDoesNotGetItIntoTheWarning) {
    ScriptedServer server(
        [] { return std::vector<std::string>{"-ERR no such password: hunter2\r\n"}; });
    RedisLevel level = level_at("redis://:hunter2@127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(level.get("k").outcome, Outcome::unavailable);
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_NE(warnings_[0].find("authentication refused: ERR no such password: ***"),
              std::string::npos)
        << warnings_[0];
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "*2\r\n$4\r\nAUTH\r\n$7\r\nhunter2\r\n");
}

// ---- what the desk's stores rely on ----

// Bytes with a frame's header: magic, format, flags, and the version given.
std::string framed(std::uint64_t version, std::string_view body) {
    std::string value = "VX";
    value += '\x02';
    value += '\0';
    value.append(reinterpret_cast<const char *>(&version), sizeof version);
    return value.append(body);
}

TEST_F(RedisLevelTest, ChangesApplyInTheOrderTheyWereMadeAndRemoveOnlyWhatWasSeen) {
    RedisServer server;
    RedisLevel level = level_at(server.url());
    const std::string one = framed(1, "one"), two = framed(2, "two");
    const std::int64_t at = now_ms();  // when "one" was written, on every key
    enum class Make { write, removal };
    struct Case {
        const char *name;
        Make make;
        std::int64_t when;  // after `at`
        SharedSeen seen;
        Changed outcome;
        const char *holds;  // "one", "two" or "" (nothing)
    };
    const SharedSeen nothing{};
    const Case cases[] = {
        {"a write made later", Make::write, 10, nothing, Changed::applied, "two"},
        {"a write made earlier", Make::write, -10, nothing, Changed::not_applied, "one"},
        {"an earlier write by a store that saw what is there", Make::write, -10,
         SharedSeen::value(1), Changed::applied, "two"},
        {"a removal of what its maker saw", Make::removal, -10, SharedSeen::value(1),
         Changed::applied, ""},
        {"a removal of a value since replaced", Make::removal, 10, SharedSeen::value(2),
         Changed::not_applied, "one"},
        {"a removal by a store that saw no value", Make::removal, 10, SharedSeen::absent(),
         Changed::not_applied, "one"},
        {"a removal made earlier, by a store that saw nothing", Make::removal, -10, nothing,
         Changed::not_applied, "one"},
        {"a removal made later, by a store that saw nothing", Make::removal, 10, nothing,
         Changed::applied, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(level.put(c.name, one, {}, at).outcome, Changed::applied);
        RedisLevel::Changed changed = c.make == Make::write
                                          ? level.put(c.name, two, c.seen, at + c.when)
                                          : level.erase(c.name, c.seen, at + c.when);
        EXPECT_EQ(changed.outcome, c.outcome);
        std::string holds = c.holds;
        EXPECT_EQ(level.get(c.name).value, holds == "one" ? one : holds == "two" ? two : "");
        EXPECT_EQ(level.keys_with_prefix(c.name), holds.empty() ? Keys{} : Keys{c.name});
    }
    // A removal is remembered: a write made before it, sent after it, stays out.
    ASSERT_EQ(level.erase("gone", {}, at + 20).outcome, Changed::not_applied);
    EXPECT_EQ(level.put("gone", one, {}, at + 10).outcome, Changed::not_applied);
    EXPECT_EQ(level.get("gone").outcome, Outcome::miss);
    // The version alone is read.
    EXPECT_EQ(level.held("a write made later").version, 2u);
    EXPECT_EQ(level.held("gone").outcome, RedisLevel::Held::Outcome::absent);
    server.command({"SET", "veltrax:kline:planted", "no frame"});
    EXPECT_EQ(level.held("planted").outcome, RedisLevel::Held::Outcome::foreign);
}

TEST_F(RedisLevelTest, TheIndexDropsEntriesRedisLetGo) {
    RedisServer server;
    RedisLevel level = level_at(server.url());
    for (const char *key : {"AAPL:day", "AAPL:week", "MSFT:day"}) ASSERT_TRUE(put(level, key, "v"));
    // Evicted by its LRU, or removed by a client that keeps no index.
    server.command({"DEL", "veltrax:kline:AAPL:week"});
    EXPECT_EQ(level.keys_with_prefix("AAPL:"), Keys{"AAPL:day"});
    EXPECT_EQ(server.command({"ZCARD", "veltrax:kline#keys"}), "2");
    EXPECT_EQ(level.keys(), (Keys{"AAPL:day", "MSFT:day"}));
    EXPECT_EQ(server.command({"INFO", "commandstats"}).find("cmdstat_scan"), std::string::npos);
}

TEST_F(RedisLevelTest, ChangesByOthersArriveAsInvalidationsAndALostListenerEndsTheSession) {
    RedisServer server;
    RedisLevel::Options options = quick();
    options.ping_every = 200ms;
    RedisLevel level = level_at(server.url(), options);
    ASSERT_TRUE(put(level, "k", "v"));
    std::uint64_t session = level.session();
    EXPECT_NE(session, 0u);
    auto eventually = [](auto &&done) {
        for (auto until = std::chrono::steady_clock::now() + 5s; !done();) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    };
    server.command({"SET", "veltrax:other", "not ours"});
    server.command({"SET", "veltrax:kline:j", "theirs"});
    std::set<std::string> taken;  // "k" too, where the server echoes this level's own writes
    EXPECT_TRUE(eventually([&] {
        if (level.invalidations_waiting())
            for (std::string &key : level.take_invalidations()) taken.insert(std::move(key));
        return taken.contains("j");
    }));
    taken.erase("k");
    EXPECT_EQ(taken, std::set<std::string>{"j"});
    EXPECT_EQ(level.session(), session);

    // The connection invalidations come on is killed: nothing is known current until
    // tracking starts again, on the next call.
    server.command({"CLIENT", "KILL", "TYPE", "pubsub"});
    EXPECT_TRUE(eventually([&] {
        if (level.invalidations_waiting()) level.take_invalidations();
        return level.session() == 0;
    }));
    EXPECT_EQ(level.get("j").value, "theirs");
    EXPECT_GT(level.session(), session);
    EXPECT_TRUE(warnings_.empty());
}

// ---- faults ----

TEST_F(RedisLevelTest, KilledAndRestartedServerIsUnavailableThenBackWithTheSameLevel) {
    RedisServer server;
    RedisLevel level = level_at(server.url());
    ASSERT_TRUE(put(level, "k", "v"));
    server.kill();
    EXPECT_EQ(level.get("k").outcome, Outcome::unavailable);
    EXPECT_FALSE(put(level, "k", "v2"));
    EXPECT_EQ(erase(level, "k"), std::nullopt);
    EXPECT_EQ(level.contains("k"), std::nullopt);
    EXPECT_EQ(level.keys(), std::nullopt);
    EXPECT_TRUE(level.in_outage());
    server.start();
    now_ += 1s;
    EXPECT_TRUE(put(level, "k", "v3"));
    EXPECT_EQ(level.get("k").value, "v3");
    EXPECT_FALSE(level.in_outage());
    // The return is the caller's to report: it knows what it has to send back.
    EXPECT_EQ(warnings_, Keys{"shared cache " + server.url() +
                              " unavailable: Connection refused; using the local cache"});
}

TEST_F(RedisLevelTest, BackOffDoublesToItsCapWithoutTouchingTheNetworkInBetween) {
    RedisServer server;
    RedisLevel level = level_at(server.url());
    server.kill();
    // (seconds since the first failure, whether the server runs, what the level answers)
    struct Step {
        int tenths;
        bool running;
        bool answered;
    };
    const Step steps[] = {
        {0, false, false},   // fails: next try after 1 s
        {9, false, false},   // waiting
        {10, false, false},  // fails: next after 2 s
        {29, true, false},   // the server is up, but the level is still waiting
        {30, false, false},  // fails: next after 4 s (the cap)
        {70, false, false},  // fails: still 4 s
        {109, true, false},  // waiting
        {110, true, true},   // back
        {111, true, true},
    };
    auto start = now_;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.tenths);
        if (step.running)
            server.start();
        else
            server.kill();
        now_ = start + step.tenths * 100ms;
        EXPECT_EQ(level.get("k").outcome != Outcome::unavailable, step.answered);
    }
    EXPECT_EQ(warnings_.size(), 1u);
    // Back at the first delay after a recovery.
    server.kill();
    EXPECT_EQ(level.get("k").outcome, Outcome::unavailable);
    server.start();
    now_ += 1s;
    EXPECT_EQ(level.get("k").outcome, Outcome::miss);
}

TEST_F(RedisLevelTest, ADroppedIdleConnectionIsReplacedWithoutAnOutage) {
    RedisServer server;
    RedisLevel level = level_at(server.url());
    ASSERT_TRUE(put(level, "k", "v"));
    EXPECT_EQ(server.command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}), "1");
    EXPECT_EQ(level.get("k").value, "v");
    EXPECT_TRUE(warnings_.empty());
    EXPECT_FALSE(level.in_outage());
}

TEST_F(RedisLevelTest, AConnectionDroppedHalfwayThroughAReply) {
    // Every connection: the first reply complete, the second cut off.
    ScriptedServer server([] { return std::vector<std::string>{"$-1\r\n", "$100\r\nonly part"}; });
    RedisLevel level = untracked_at(local(server.port()));
    EXPECT_EQ(level.get("k").outcome, Outcome::miss);
    // Cut off on the old connection: tried again on a new one, which answers.
    EXPECT_EQ(level.get("k").outcome, Outcome::miss);
    EXPECT_TRUE(warnings_.empty());
    // Cut off again on the (reused) new one, and again on the one after: an outage.
    ScriptedServer cutting([] { return std::vector<std::string>{"$100\r\nonly part"}; });
    RedisLevel cut = untracked_at(local(cutting.port()));
    EXPECT_EQ(cut.get("k").outcome, Outcome::unavailable);
    EXPECT_EQ(warnings_,
              Keys{"shared cache " + local(cutting.port()) +
                   " unavailable: the server closed the connection; using the local cache"});
}

TEST_F(RedisLevelTest, WritingToAServerThatHungUpDoesNotEndTheProcess) {
    // The first connection answers one request and hangs up; later ones hang up at once.
    // Writing to a connection the peer has closed raises SIGPIPE, whose default action
    // (this test process has no handler) is to end the process.
    ScriptedServer server([connections = 0]() mutable {
        return ++connections == 1
                   ? std::vector<std::string>{"$40\r\n" + std::string(40, 'a') + "\r\n", ":1\r\n"}
                   : std::vector<std::string>{};
    });
    RedisLevel level = untracked_at(local(server.port()));
    ASSERT_TRUE(put(level, "k", "small"));
    std::this_thread::sleep_for(100ms);
    // More than the loopback's socket buffers hold, so the write must meet the hang-up.
    EXPECT_FALSE(put(level, "k", std::string(32 << 20, 'x')));
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_TRUE(level.in_outage());
}

TEST_F(RedisLevelTest, AReplyThatDoesNotParseOrAsksTooMuchDropsTheConnection) {
    struct Case {
        const char *name;
        std::string reply;
        const char *cause;
    };
    std::string many_small = "*2000\r\n";
    for (int i = 0; i < 2000; ++i) many_small += ":1\r\n";
    const Case cases[] = {
        {"not the protocol", "?what\r\n", "Protocol error"},
        {"an array claiming 2^31 elements", "*2147483647\r\n", "a reply over 1056 bytes"},
        {"more elements than the limit holds", many_small, "a reply over 1056 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        warnings_.clear();
        // The first connection answers with the bad reply; later ones as they should.
        ScriptedServer server([&, connections = 0]() mutable {
            return std::vector<std::string>{++connections == 1 ? c.reply : ":0\r\n"};
        });
        RedisLevel::Options options = quick();
        options.track_changes = false;
        options.largest_value = 1024;
        RedisLevel level = level_at(local(server.port()), options);
        EXPECT_EQ(level.contains("k"), std::nullopt);
        ASSERT_EQ(warnings_.size(), 1u);
        EXPECT_NE(warnings_[0].find(c.cause), std::string::npos) << warnings_[0];
        now_ += 1s;
        EXPECT_EQ(level.contains("k"), false);  // a new connection
        EXPECT_EQ(server.requests().size(), 2u);
    }
}

TEST_F(RedisLevelTest, AValueLargerThanAnyReaderTakesIsNeverSent) {
    RedisServer server;
    RedisLevel::Options options = quick();
    options.largest_value = 1024;
    RedisLevel level = level_at(server.url(), options);
    RedisLevel::Changed sent = level.put("k", std::string(1025, 'x'), {}, now_ms());
    EXPECT_EQ(sent.outcome, Changed::refused);
    EXPECT_NE(sent.refusal.find("larger than the 1024 bytes"), std::string::npos);
    EXPECT_EQ(server.command({"EXISTS", "veltrax:kline:k"}), "0");
}

TEST_F(RedisLevelTest, AServerThatNeverAnswersCostsOneTimeout) {
    SilentServer server;
    RedisLevel level = level_at(local(server.port()));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(level.get("k").outcome, Outcome::unavailable);
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 3s);
    EXPECT_EQ(warnings_, Keys{"shared cache " + local(server.port()) +
                              " unavailable: no answer within 300 ms; using the local cache"});
    // Until the back-off ends, no more waiting.
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(level.keys(), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
}

TEST_F(RedisLevelTest, AConnectionThatIsNeverCompletedCostsTheConnectTimeout) {
    SilentServer server;
    server.fill_backlog();
    RedisLevel::Options options = quick();
    options.connect_timeout = 200ms;
    RedisLevel level = level_at(local(server.port()), options);
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(put(level, "k", "v"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(warnings_, Keys{"shared cache " + local(server.port()) +
                              " unavailable: no connection within 200 ms; using the local cache"});
}

TEST_F(RedisLevelTest, ThreadsShareOneLevel) {
    RedisServer server;
    RedisLevel level = level_at(server.url());
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                std::string key = std::to_string(t) + ":" + std::to_string(i);
                std::string value(1000 + i * 37, static_cast<char>('a' + t));
                if (!put(level, key, value) || level.get(key).value != value) ++wrong;
            }
        });
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(level.keys()->size(), 800u);
}

}  // namespace
}  // namespace veltrax::store
