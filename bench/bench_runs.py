#!/usr/bin/env python3
"""The long runs a user makes on the real portable folder, through whole
orvn-cmd sessions of two builds in one run, each on a fresh copy:

- a removal of packages (300 by default): its apply and its undo;
- an update of everything, with every version in the ReaPack registry
  lowered: its apply (downloads served from a loopback TLS server) and its
  undo;

beside `cp -r` of the folder as the standard tool doing the least any run
must do with it. The folders the two builds leave after each apply and each
undo are compared: files byte for byte outside Orvenast/, registry rows, the
key map's lines as a set and the state entries (without their times).

    bench/bench_runs.py BASE_ORVN_CMD NEW_ORVN_CMD ORVN_TLS_SERVE [--packages N] [--also PREV_ORVN_CMD]
                        [--count-syncs]

--also times a third build in the same run (an intermediate one, say),
with its folders compared to the new build's too. --count-syncs runs each
apply and undo under strace and prints the flushes each made (fsync,
fdatasync, syncfs), its times then slowed by strace. The orvn-cmd builds must
be of the same build type. The real data folder (../shared/realdata) is
required.
"""
import argparse
import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.parse
from pathlib import Path

SRC = Path(__file__).resolve().parent.parent
REAL = (SRC.parent / "shared" / "realdata").resolve()
PORTABLE = REAL / "portable-win64"
FETCHED_AT = "2026-01-02T03:04:05Z"
# Every host a download of the real indexes names, answered by the loopback server.
HOSTS = ["github.com", "raw.githubusercontent.com", "www.dropbox.com", "dl.dropboxusercontent.com",
         "www.reaper.fm", "api.github.com", "gitlab.com", "bitbucket.org", "codeberg.org"]


def load():
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


class Home:
    """A fresh home for one build's session, with a copy of the real folder
    whose source cache is seeded from its ReaPack cache."""

    def __init__(self, root, cmd):
        self.root = Path(root)
        self.cmd = cmd
        self.env = dict(os.environ)
        for key in ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY"):
            self.env.pop(key, None)
        for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"),
                          ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_DIRS", "sysdata"),
                          ("XDG_CONFIG_DIRS", "sysconfig")):
            self.env[name] = str(self.root / sub)
            (self.root / sub).mkdir(parents=True, exist_ok=True)
        self.res = self.root / "portable"
        shutil.copytree(PORTABLE, self.res)
        for path in [self.res, *self.res.rglob("*")]:
            path.chmod(path.stat().st_mode | 0o200)
        (self.res / "reaper").write_text("#!/bin/sh\n")
        (self.res / "reaper").chmod(0o755)
        self.id = self.run("add_install", {"dir": str(self.res)})["ok"]["id"]
        self.seed_sources()

    def run(self, name, args):
        out = subprocess.run([self.cmd, name, json.dumps(args)], env=self.env, capture_output=True, text=True)
        return json.loads(out.stdout)

    def cache(self, source_id, url, file):
        folder = Path(self.env["XDG_CACHE_HOME"]) / "Pellwick/Orvenast/cache/sources"
        folder.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(file, folder / f"{source_id}{Path(file).suffix}")
        (folder / f"{source_id}.meta.json").write_text(json.dumps({"fetched_at": FETCHED_AT, "url": url}))

    def seed_sources(self):
        fixtures = self.root / "fixtures"
        fixtures.mkdir()
        (fixtures / "reaper.html").write_text(
            '<h1>REAPER 7.15</h1>\n<a href="files/7.x/reaper715_linux_x86_64.tar.xz">Linux</a>\n')
        (fixtures / "reaper-hashes.html").write_text("a" * 64 + " *reaper715_linux_x86_64.tar.xz\n")
        (fixtures / "reapack.json").write_text(json.dumps({"tag_name": "v1.2.5", "assets": []}))
        (fixtures / "pellwick.xml").write_text('<?xml version="1.0"?><index version="1" name="Pellwick ReaScripts"/>')
        self.cache("reaper", "https://www.reaper.fm/download.php", fixtures / "reaper.html")
        self.cache("reaper-hashes", "https://www.reaper.fm/download.php?hashes=1", fixtures / "reaper-hashes.html")
        self.cache("reapack", "https://api.github.com/repos/cfillion/reapack/releases/latest", fixtures / "reapack.json")
        self.cache("reateam", "https://raw.githubusercontent.com/ReaTeam/Extensions/master/index.xml",
                   self.res / "ReaPack/cache/ReaTeam Extensions.xml")
        self.cache("pellwick", "https://raw.githubusercontent.com/pellwick/reapack-Pellwick/main/index.xml",
                   fixtures / "pellwick.xml")
        ids = self.run("reapack_repo_ids", {"installId": self.id})["ok"]["ids"]
        remotes = [line.split("=", 1)[1].split("|") for line in (self.res / "reapack.ini").read_text().splitlines()
                   if line.startswith("remote")]
        for source_id, (name, url, *_) in zip(ids, remotes):
            self.cache(source_id, url, self.res / f"ReaPack/cache/{name}.xml")

    def age_registry(self, left_out=()):
        """Every package at 0.0.1, so that an update takes all of them, but
        those in `left_out` (pkg ids), which are taken out of the registry."""
        db = sqlite3.connect(self.res / "ReaPack/registry.db")
        for component in left_out:
            remote, category, package = component.removeprefix("pkg:").split("/", 2)
            entry = "SELECT id FROM entries WHERE remote = ? AND category = ? AND package = ?"
            db.execute(f"DELETE FROM files WHERE entry IN ({entry})", (remote, category, package))
            db.execute(f"DELETE FROM entries WHERE id IN ({entry})", (remote, category, package))
        db.execute("UPDATE entries SET version = '0.0.1'")
        db.commit()
        db.close()

    def snapshot(self):
        """What the comparison between builds looks at."""
        files = {}
        for path in sorted(self.res.rglob("*")):
            rel = path.relative_to(self.res).as_posix()
            if rel.startswith("Orvenast") or rel in ("ReaPack/registry.db", "reaper-kb.ini") or not path.is_file():
                continue
            files[rel] = hashlib.sha256(path.read_bytes()).hexdigest()
        db = sqlite3.connect(f"file:{self.res / 'ReaPack/registry.db'}?mode=ro", uri=True)
        rows = db.execute("SELECT e.remote, e.category, e.package, e.desc, e.type, e.version, e.author, "
                          "COALESCE(e.flags, 0), f.path, f.main, f.type FROM entries e LEFT JOIN files f "
                          "ON f.entry = e.id ORDER BY 1, 2, 3, 9").fetchall()
        db.close()
        key_map = sorted((self.res / "reaper-kb.ini").read_bytes().split(b"\n"))
        state_file = self.res / "Orvenast/state.json"
        state = json.loads(state_file.read_text()) if state_file.exists() else {}
        for entry in state.values():
            if isinstance(entry, dict):
                entry.pop("time", None)
        return {"files": files, "rows": rows, "key_map": key_map, "state": state}


SYNC_CALLS = ("fsync", "fdatasync", "syncfs", "sync_file_range")


class Session:
    def __init__(self, home, net, strace_out=None):
        command = [home.cmd, *net, "--session"]
        if strace_out:
            command = ["strace", "-f", "--seccomp-bpf", "-c", "-U", "name,calls", "-e", "trace=" + ",".join(SYNC_CALLS),
                       "-o", str(strace_out), *command]
        self.proc = subprocess.Popen(command, env=home.env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.next_id = 0

    def ask(self, name, args):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": self.next_id, "cmd": name, "args": args}) + "\n")
        self.proc.stdin.flush()
        for line in self.proc.stdout:
            answer = json.loads(line)
            if answer.get("id") == self.next_id:
                return answer
        raise RuntimeError(f"the session ended before answering {name}")

    def timed(self, name, args):
        start = time.monotonic()
        answer = self.ask(name, args)
        return answer, time.monotonic() - start

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def removal_ids(home, count):
    """The first `count` installed packages in the overview's order, as a
    user ticks them down the list."""
    rows = home.run("overview", {"installId": home.id})["ok"]["components"]
    return [r["id"] for r in rows if r["id"].startswith("pkg:") and r["installed"]][:count]


def serve_downloads(views, root):
    """Files for every download the plans make, at the path each URL asks for."""
    for view in views:
        for step in view["steps"]:
            if step["op"] != "download":
                continue
            path = urllib.parse.unquote(urllib.parse.urlsplit(step["detail"]).path).lstrip("/")
            target = root / path
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(f"-- served for {step['detail']}\n")


def sync_calls(strace_out):
    """The flushes strace counted in a session (its -c table)."""
    counts = {}
    for line in Path(strace_out).read_text().splitlines():
        fields = line.split()
        if len(fields) == 2 and fields[0] in SYNC_CALLS and fields[1].isdigit():
            counts[fields[0]] = int(fields[1])
    return counts


def run_case(label, builds, work, prepare, net, count_syncs=False):
    """One case for every build; answers the timings and whether the folders agree.
    With count_syncs the apply and the undo run in sessions of their own under
    strace, which counts their flushes (and slows them: times are then not
    comparable)."""
    results = {}
    for build, cmd in builds:
        home = Home(work / f"{label}-{build}", cmd)
        traces = [work / f"{label}-{build}-{phase}.strace" for phase in ("apply", "undo")] if count_syncs else [None, None]
        session = Session(home, net, traces[0])
        plan = prepare(home, session)
        applied, apply_s = session.timed("apply_plan", {"planId": plan["id"], "dryRun": False})
        if "ok" not in applied:
            raise RuntimeError(f"{build} {label}: apply failed: {applied}")
        after_apply = home.snapshot()
        if count_syncs:
            session.close()
            session = Session(home, net, traces[1])
        undone, undo_s = session.timed("undo_journal", {"installId": home.id, "journalId": applied["ok"]["id"]})
        if "ok" not in undone:
            raise RuntimeError(f"{build} {label}: undo failed: {undone}")
        after_undo = home.snapshot()
        session.close()
        if count_syncs:
            print(f"{label} {build}: flushes of the apply session (plan and apply) {sync_calls(traces[0])}, "
                  f"of the undo session {sync_calls(traces[1])}")
        results[build] = {"steps": len(plan["steps"]), "apply": apply_s, "undo": undo_s,
                          "after_apply": after_apply, "after_undo": after_undo,
                          "ops": {op: sum(1 for s in plan["steps"] if s["op"] == op)
                                  for op in sorted({s["op"] for s in plan["steps"]})}}
        start = time.monotonic()
        subprocess.run(["cp", "-r", str(PORTABLE), str(work / f"{label}-{build}-cp")], check=True)
        results[build]["cp"] = time.monotonic() - start
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("base")
    parser.add_argument("new")
    parser.add_argument("tls_serve")
    parser.add_argument("--packages", type=int, default=300)
    parser.add_argument("--also")
    parser.add_argument("--count-syncs", action="store_true")
    args = parser.parse_args()
    builds = [("base", args.base)] + ([("also", args.also)] if args.also else []) + [("new", args.new)]
    if not PORTABLE.is_dir():
        sys.exit(f"bench_runs: {PORTABLE} is absent")
    work = Path(tempfile.mkdtemp(prefix="orvn-bench-runs-"))
    server = None
    try:
        root = work / "served"
        root.mkdir()
        # The plans are made first, without a server, to know what to serve.
        # A file offered only over http can never be fetched: a build that
        # would plan one is spared it, so both builds run the same plan.
        probe = Home(work / "probe", args.new)
        probe.age_registry()
        update_view = probe.run("plan_update_all", {"installId": probe.id, "includeUnknown": False})["ok"]
        http_only = [w["componentId"] for w in update_view["warnings"] if "only over http" in w["message"]]
        serve_downloads([update_view], root)
        names = [a for h in HOSTS for a in ("--name", h)]
        server = subprocess.Popen([args.tls_serve, "--root", str(root), "--ca-out", str(work / "ca.pem"), *names],
                                  stdout=subprocess.PIPE, text=True)
        port = server.stdout.readline().strip()
        net = ["--ca", str(work / "ca.pem")] + [a for h in HOSTS for a in ("--connect-to", f"{h}=127.0.0.1:{port}")]

        def removal(home, session):
            ids = removal_ids(home, args.packages)
            return session.ask("plan_action", {"installId": home.id, "action": "remove", "ids": ids})["ok"]

        def update(home, session):
            home.age_registry(http_only)
            view = session.ask("plan_update_all", {"installId": home.id, "includeUnknown": False})["ok"]
            if view["unapprovedHosts"]:
                view = session.ask("approve_plan_hosts", {"planId": view["id"]})["ok"]
            return view

        print(f"load before: {load()}")
        table = []
        for label, prepare in ((f"removal of {args.packages} packages", removal), ("update of everything", update)):
            results = run_case(label.split()[0], builds, work, prepare, net, args.count_syncs)
            base, new = results["base"], results["new"]
            print(f"{label}: base {base['steps']} steps {base['ops']}; new {new['steps']} steps {new['ops']}")
            for phase in ("apply", "undo"):
                same = all(r[f"after_{phase}"] == new[f"after_{phase}"] for r in results.values())
                also = results.get("also")
                table.append((label, phase, base[phase], new[phase], base[phase] / new[phase],
                              *((also[phase], new[phase] / also[phase]) if also else ()),
                              new["cp"], new[phase] / new["cp"], "equal" if same else "DIFFERENT"))
        print(f"load after: {load()}")
        if args.also:
            print("| run | phase | base s | new s | base/new | also s | new/also | cp -r s | new/cp | folders |")
            print("|---|---|---|---|---|---|---|---|---|---|")
            row_format = "| {} | {} | {:.2f} | {:.2f} | {:.1f}x | {:.2f} | {:.2f} | {:.3f} | {:.0f} | {} |"
        else:
            print("| run | phase | base s | new s | base/new | cp -r s | new/cp | folders |")
            print("|---|---|---|---|---|---|---|---|")
            row_format = "| {} | {} | {:.2f} | {:.2f} | {:.1f}x | {:.3f} | {:.0f} | {} |"
        for row in table:
            print(row_format.format(*row))
    finally:
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
