"""Stores on different machines share entries through one Redis: what one writes another reads
and keeps, removals reach them all, hostile values planted in Redis are misses that run nothing,
and a Redis that is away costs one warning and nothing stored locally."""

import os
import pickle
import socket
import time

import pytest

import store_worker
from corbel.dualcache import DualCache
from exact_values import assert_identical
from test_store_untrusted_values import Runs, forged_values, large_bars
from test_store_waits_without_the_gil import Ticker

DESK_PASSWORD = "desk-s3cret"
TRADER_PASSWORD = "trader-s3cret"


def bar_entry(rows: int, cached_at: float = 1750000000.5) -> dict:
    return {"bars": large_bars(rows), "cached_at": cached_at}


def machine(tmp_path, name: str, url: str, **options) -> DualCache:
    """The store as a shell on another machine has it: a directory of its own, the desk's Redis."""
    return DualCache("kline", cachePrefix=f"{tmp_path}/{name}-", sharedUrl=url, **options)


def local_levels(tmp_path, name: str) -> DualCache:
    """What that machine keeps itself: the same directory, no Redis."""
    return DualCache("kline", cachePrefix=f"{tmp_path}/{name}-", sharedUrl="")


def shared_state(store: DualCache) -> dict:
    """Its shared level's state, the bytes of what it is still to send only as there being some."""
    state = dict(store.shared)
    assert (state.pop("unsent_bytes") > 0) == (state["unsent"] > 0) and state.pop("set_aside") == 0
    return state


def lines(log_lines, level: str) -> list[str]:
    return [message for logged, message in log_lines if logged == level]


def test_what_one_store_writes_another_reads_keeps_and_lists(tmp_path, start_redis_server, log_lines):
    redis = start_redis_server()
    here, there = machine(tmp_path, "here", redis.url()), machine(tmp_path, "there", redis.url())
    minutes, days = bar_entry(50), {"bars": [], "cached_at": 2.0}
    here["AAPL:1m:none:count_50"] = minutes
    here["AAPL:day:none:count_5"] = days

    # In Redis as the disk keeps it: the sealed frame, under the store's namespace.
    assert redis.command("GETRANGE", "veltrax:kline:AAPL:1m:none:count_50", "0", "1") == "VX"
    assert_identical(there.get("AAPL:1m:none:count_50"), minutes)
    assert local_levels(tmp_path, "there").keys() == ["AAPL:1m:none:count_50"]
    # Listing, prefixes, membership and length see what only Redis holds.
    assert there.keys() == ["AAPL:1m:none:count_50", "AAPL:day:none:count_5"] == list(there)
    assert there.keys_with_prefix("AAPL:day:") == ["AAPL:day:none:count_5"] and len(there) == 2
    assert "AAPL:day:none:count_5" in there and "AAPL:week:none:count_5" not in there

    # A removal on one machine removes the shared entry; another machine's local copy stays.
    del there["AAPL:1m:none:count_50"]
    assert redis.command("EXISTS", "veltrax:kline:AAPL:1m:none:count_50") == "0"
    assert here.get("AAPL:1m:none:count_50") is minutes
    third = machine(tmp_path, "third", redis.url())
    assert third.get("AAPL:1m:none:count_50") is None and third.keys() == ["AAPL:day:none:count_5"]
    with pytest.raises(KeyError):
        del third["AAPL:1m:none:count_50"]

    # An idle connection the server closed is replaced at once: no outage, no line.
    redis.command("CLIENT", "KILL", "TYPE", "normal")
    assert third.get("AAPL:day:none:count_5") == days and third.shared["state"] == "ok"
    assert lines(log_lines, "WARNING") == []


def test_the_environment_names_the_shared_cache_and_a_keyword_overrides_it(tmp_path, start_redis_server,
                                                                           monkeypatch):
    redis = start_redis_server()
    monkeypatch.setenv("VELTRAX_CACHE_URL", redis.url(3))
    monkeypatch.setenv("VELTRAX_CACHE_NAMESPACE", "simulated")
    DualCache("kline", cachePrefix=f"{tmp_path}/a-")["k"] = 1
    assert redis.command("-n", "3", "KEYS", "*:k") == "veltrax:simulated:kline:k"
    assert DualCache("kline", cachePrefix=f"{tmp_path}/b-", sharedUrl="").shared is None
    monkeypatch.delenv("VELTRAX_CACHE_NAMESPACE")
    shared = DualCache("kline", cachePrefix=f"{tmp_path}/c-")
    assert shared.get("k") is None
    assert shared.shared == {"url": redis.url(3), "state": "ok", "unsent": 0, "unsent_bytes": 0, "set_aside": 0}


@pytest.mark.parametrize("url, says", [
    (f"rediss://:{DESK_PASSWORD}@cache.desk:6380/0", "rediss:// (TLS) needs a hiredis with TLS support"),
    (f"redis://:{DESK_PASSWORD}@cache.desk:{DESK_PASSWORD}/0", "the port must be a number from 1 to 65535"),
], ids=["TLS", "a password where the port goes"])
def test_a_url_that_cannot_be_used_says_why_without_its_password(tmp_path, monkeypatch, log_lines, url, says):
    with pytest.raises(ValueError, match="cache URL not usable") as refused:
        DualCache("kline", cachePrefix=f"{tmp_path}/", sharedUrl=url)
    assert says in str(refused.value) and DESK_PASSWORD not in str(refused.value)

    # From the environment it is one warning, and the store works on with its local levels.
    monkeypatch.setenv("VELTRAX_CACHE_URL", url)
    store = DualCache("kline", cachePrefix=f"{tmp_path}/")
    store["k"] = 1
    assert store.get("k") == 1 and store.shared is None
    [warning] = lines(log_lines, "WARNING")
    assert warning.startswith("VELTRAX_CACHE_URL is not used: cache URL not usable: ") and says in warning
    assert DESK_PASSWORD not in warning


def planted_values(marker) -> dict[str, bytes]:
    """Values someone with access to the desk's Redis could put at the store's keys."""
    runs = Runs(os.system, f"touch {marker}")
    intact = store_worker.sealed(b"\x07\x00", 1)  # an empty dict
    values = {name: store_worker.sealed(body, version) for name, (version, body) in forged_values(marker).items()}
    values.update({
        "a bare pickle running os.system": pickle.dumps(runs),
        "bytes that are no frame": b"\x00" * 64,
        "a frame cut short": intact[:-1],
        "a frame with a flipped bit": intact[:-1] + bytes([intact[-1] ^ 1]),
    })
    return values


def test_hostile_values_planted_in_redis_are_misses_that_run_nothing(tmp_path, start_redis_server, log_lines):
    redis = start_redis_server()
    marker = tmp_path / "code-ran"
    planted = planted_values(marker)
    for name, value in planted.items():
        redis.set_bytes(f"veltrax:kline:{name}", value)
    later = store_worker.sealed(b"\x00", 200)
    redis.set_bytes("veltrax:kline:a later format", later)
    foreign = {"a list": ("RPUSH", "x"), "a hash": ("HSET", "f", "v"), "a set": ("SADD", "x")}
    for name, (command, *arguments) in foreign.items():
        redis.command(command, f"veltrax:kline:{name}", *arguments)

    store = machine(tmp_path, "here", redis.url())
    for _ in range(2):
        for key in [*planted, "a later format", *foreign]:
            assert store.get(key) is None, key
    assert not marker.exists()
    assert all(key not in store for key in foreign)
    assert local_levels(tmp_path, "here").keys() == []

    # Damaged and forged values are removed, each said once; a later format and other types are left.
    assert sorted(redis.command("KEYS", "veltrax:kline:*").splitlines()) == sorted(
        f"veltrax:kline:{key}" for key in ["a later format", *foreign])
    said = lines(log_lines, "WARNING")
    assert len(said) == len(planted) + 1, said
    for key in planted:
        assert sum(f"Shared cache entry {key!r} at {redis.url()} could not be read (" in line
                   and line.endswith("; removed it") for line in said) == 1, key
    assert any(line.startswith("Shared cache entry 'a later format'") and line.endswith("left it") for line in said)


def trader(server) -> str:
    """A user of the desk's Redis of its own, so that it can be refused while the desk's admin is not."""
    server.command("ACL", "SETUSER", "trader", "on", f">{TRADER_PASSWORD}", "~*", "&__redis__:invalidate", "+@all")
    return f"redis://trader:{TRADER_PASSWORD}@127.0.0.1:{server.port}/0"


def refuse_trader(server) -> None:
    server.command("ACL", "SETUSER", "trader", "off")
    server.command("CLIENT", "KILL", "USER", "trader")


def restart(server) -> None:
    server.start()
    trader(server)


# (how Redis goes away, how it comes back, whether it kept what it held)
OUTAGES = {
    "killed, then started again": (lambda server: server.kill(), restart, False),
    "hung (no answer)": (lambda server: server.freeze(), lambda server: server.thaw(), True),
    "refusing the store's user": (refuse_trader, lambda server: server.command("ACL", "SETUSER", "trader", "on"),
                                  True),
}


@pytest.mark.parametrize("outage", OUTAGES)
def test_while_redis_is_away_the_store_goes_on_locally_then_sends_what_it_missed(tmp_path, start_redis_server,
                                                                               log_lines, outage):
    away, back, keeps = OUTAGES[outage]
    server = start_redis_server(password=DESK_PASSWORD)
    url = trader(server)
    store = machine(tmp_path, "here", url, retryAfter=1)
    before, during = bar_entry(5, 1.0), bar_entry(7, 2.0)
    store["kept"] = store["dropped"] = before

    away(server)
    store["written"] = during
    del store["dropped"]
    assert store.get("kept") == before and store.get("written") is during and store.get("dropped") is None
    assert store.keys() == ["kept", "written"] and len(store) == 2
    assert shared_state(store) == {"url": f"redis://127.0.0.1:{server.port}/0", "state": "unavailable", "unsent": 2}

    back(server)
    time.sleep(1.1)  # the back-off
    # The first use after it sends Redis what it missed, a memory hit too.
    assert store.get("kept") == before
    assert store.shared["state"] == "ok" and store.shared["unsent"] == 0
    other = machine(tmp_path, "there", url)
    assert other.get("written") == during and other.get("dropped") is None
    assert (other.get("kept") == before) is keeps  # a restarted Redis starts empty

    [warning] = lines(log_lines, "WARNING")
    assert warning.startswith(f"shared cache redis://127.0.0.1:{server.port}/0 unavailable: ")
    assert f"works again; sending it the 2 changes made while it was away" in " ".join(lines(log_lines, "INFO"))
    assert not any(secret in message for _, message in log_lines for secret in (DESK_PASSWORD, TRADER_PASSWORD))


@pytest.fixture
def silent_redis():
    """A server that takes connections (the kernel's backlog does) and never answers."""
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        yield f"redis://127.0.0.1:{silent.getsockname()[1]}/0"


def test_a_redis_that_never_answers_costs_one_timeout_without_the_gil(tmp_path, silent_redis):
    store = machine(tmp_path, "here", silent_redis)
    ticker = Ticker()
    ticker.start()
    started = time.monotonic()
    store["k"] = 1  # written locally; then the SET waits for an answer that never comes
    waited = time.monotonic() - started
    ticker.stopped.set()
    assert 0.9 < waited < 3, waited
    # A tenth of the ticks it could make: room for a busy machine, far above the one tick a held GIL allows.
    assert ticker.ticks > waited / 0.005 / 10, f"{ticker.ticks} ticks in {waited:.2f} s: the wait held the GIL"
    # Until its back-off ends the store does not wait for it again.
    started = time.monotonic()
    assert store.get("k") == 1 and store.get("absent") is None and "absent" not in store and store.keys() == ["k"]
    assert time.monotonic() - started < 0.2
    assert shared_state(store) == {"url": silent_redis, "state": "unavailable", "unsent": 1}
