"""The process-edge cases of fuzz_api.py, kept beside it to keep it readable.

Each case starts a program of its own (in a fresh process, in a directory
of its own, with the fixture files of the run named by FUZZ_FIXTURES) and
judges what it printed, how it ended and how long it took to end:

  call inside     module calls made from inside a progress callable (a
                  rollout on one and on three threads) and from inside a
                  SIGINT handler that does not raise, at once and after a
                  pause: no hang, no error, the answers of the same calls
                  made outside, and the outer call's complete result
  fork inside     a multiprocessing child started in a progress callable;
                  a child forked in a callable or a handler that exits,
                  returns or raises: it never hangs, it works or ends at
                  once with a message and a non-zero status, and the
                  parent's call completes
  after the exit hook
                  loads, saves, constructors and a cube decision from
                  another thread once the module's exit hook has run, and
                  a rollout with a progress callable from an exit handler
                  on the main thread: answered as at any other time
  stalled pipe    loads from a FIFO no one writes and saves to a pipe no
                  one reads, under SIGINT and in a daemon thread at exit
  exit while      a daemon thread's progress callable waits for ever or
                  sleeps, and a deep search runs in a daemon thread, while
                  the main thread exits: the process ends promptly
  fork, then one CPU
                  a child narrows its CPU mask before its first parallel
                  call: its pool is that of a fresh process with the same
                  mask, and its results are the parent's
  fork inside an exit handler
                  the child's calls are served (its stop flag is clear)
  deep search     N-ply searches on three threads under a mask of three
                  CPUs and of one, interrupted by SIGINT
  wait for a strategy in use
                  each of the eight calls that wait for a rollout strategy
                  serving a daemon thread's rollout (paused in its progress
                  callable, or merely long): on the main thread under SIGINT
                  (Python's handler, and one that raises its own exception)
                  it raises the handler's exception within a second; in a
                  daemon thread while the main thread exits, the process
                  ends promptly with its own status
  long call inside a worker's progress callable
                  a 20,000-trial rollout or a 5-ply cube decision made from
                  a progress callable on a worker thread of a rollout on
                  three threads (the main thread's own reports return at
                  once, or wait for ever): SIGINT makes the outer call raise
                  the handler's exception promptly, the inner call having
                  raised RuntimeError("work interrupted: the call it was
                  made inside was interrupted") in the callable; the main thread exiting while the outer call
                  runs in a daemon thread ends the process promptly
  lock-keeping work
                  the base class's Strategy.evaluate_board on a 5-ply
                  search (one thread and three) and on a BearoffStrategy
                  around one, and a rollout factory building a big table of
                  dice: under SIGINT the handler's exception within a
                  second; from a thread an exit handler starts after the
                  exit hook the searches raise "work stopped" promptly and
                  the factory answers
  caller code into a held rollout strategy
                  the code a rollout runs (its progress callable on the
                  calling thread and on a worker; a SIGALRM handler run at
                  a poll as the call begins, while it builds its dice,
                  while its trials run and while it reports; the callables
                  of rollouts nested two and three deep, A->B->A and
                  A->B->C->A, on one thread and three) calls the strategy
                  that rollout holds: each of its methods, the base form,
                  a BearoffStrategy around it and cubeful_equity_nply with
                  it: RuntimeError("A rollout strategy cannot be used from
                  inside its own rollout") at once; cancel, is_cancelled,
                  reset_cancel and config answer; every rollout of the
                  chain gives its answer without the caller's code (a
                  cancel may end the held one in RolloutCancelled)
  base-form wait  Strategy.evaluate_board, a BearoffStrategy and
                  cubeful_equity_nply on a rollout strategy that another
                  thread's rollout holds (reporting to a progress callable,
                  which needs the interpreter lock, or paused in it): from
                  the main thread, another thread or a worker's progress
                  callable the call answers once the holder ends, as alone,
                  while a ticking thread keeps ticking; on the main thread
                  under SIGINT the handler's exception within a second; in
                  a daemon thread while the main thread exits the process
                  ends promptly
  in flight at the exit
                  a call of every kind (short work without the lock, a
                  wait for a rollout strategy in use, long work, a rollout
                  paused in its progress callable) in flight on a daemon
                  thread, holding a lock of its own around it, when the
                  program exits by sys.exit, at the end of its script or by
                  sys.exit in a SIGTERM handler, with buffered and
                  unbuffered standard streams: the call never returns into
                  its thread, an exit handler after the module's finds the
                  thread alive and the lock held (each asked with a
                  timeout), and the program ends promptly with its own
                  status
  trainer files   each trainer's resume file (supervised_train's starting
                  weights) a FIFO no one opens (from a daemon thread the
                  main thread runs on, exits promptly and raises on SIGINT;
                  on the main thread SIGINT raises), a FIFO a thread of the program
                  writes later (read: the run of a regular file), /dev/null
                  and /dev/zero (the load error); its weights file (and
                  best-weights file) a link to /dev/full, a FIFO no one
                  reads, a directory, a name of 300 characters (a best file
                  whose name alone is too long), a link that names itself,
                  a link into a missing directory or one that refuses new
                  files, a link to a file in such a directory, a file in
                  such a directory: RuntimeError("Failed to save weights:
                  <path>") with a note that says why, before the first game
                  (supervised_train at its first save of a device or a
                  pipe), nothing written, never a normal return; a
                  checkpoint of several networks failing part-way under a
                  file-size limit set mid-run: the note says "File too
                  large", and every network, best network and history line
                  is the last whole checkpoint's, as a run that stopped
                  there writes them, no temporary file left
  resume read     every trainer's resume file (supervised_train's starting
                  weights) and every loader's file (weights, a bearoff
                  database) read from /dev/zero or a sparse file of a
                  terabyte, refused at the header (the load error with the
                  note "not a weights file ...", or False) however large
                  the network given, and from a FIFO fed a whole file
                  steadily, 64 bytes every 20 ms: on the main thread SIGINT
                  raises within a second; from a daemon thread the main
                  thread's exit ends the process promptly, and no
                  checkpoint is saved
  leased file     the same readers on a file on which another process
                  holds a lease (for writing): on the main thread SIGINT
                  raises within a second; from a daemon thread the main
                  thread's exit ends the process promptly, and no
                  checkpoint is saved; once the holder lets go, the read
                  answers as from any file within a second
  checkpoint kill each trainer of several networks, a checkpoint after every
                  game, killed (SIGKILL) at a random moment, 25 times a
                  case, 450 in all: once the next start (a run resumed
                  from its networks, or a fresh run to its names that
                  stops at a resume file it cannot load) has settled what
                  it left, every network and best network is the
                  checkpoint the history names last, as a run of that many
                  games leaves them, and no temporary file or record of the
                  run is left; a fresh run to the same names then starts
                  cleanly
  refused rename  each TD trainer whose last weights file is another user's
                  in a directory with the sticky bit (root having dropped
                  CAP_FOWNER), immutable, append-only, in an append-only
                  directory or mounted on its own: RuntimeError("Failed to
                  save weights: <path>") with the reason in a note before
                  the first game, nothing written, and the run goes through
                  once the refusal is lifted (root only)
  run files at one file
                  two weights files, a best file and its weights file, the
                  history and a weights file of one run joined by a
                  symbolic or hard link, or a link between two names not
                  yet taken: refused before the first game, the note naming
                  the other file, nothing written
  supervised save path
                  supervised_train's save path (or its best twin) a pipe a
                  program reads: the program gets one network and loads
                  it, the run's last (or best); a socket: refused before
                  the first epoch; /dev/null: the run goes on
  check cut short each trainer of several networks killed as the first file
                  of its check before the first game appears, 20 times: no
                  file at a weights name, and the next start leaves none of
                  the check's files
  link in a shared directory
                  another user's link, in a directory every user may write
                  to with the sticky bit, at a trainer's weights,
                  best-weights or history file or its resume file, or to
                  the directory one of those lies in: refused before the
                  first game (or the save) with a note naming the link and
                  its owner, the files it leads to as they were; the run's
                  own link, the directory owner's and another user's in a
                  directory without the sticky bit are followed; another
                  user's links and files at the names of a killed switch's
                  targets and temporary files not yet made: the next start
                  settles or refuses in words, touching none of them;
                  another user's pipe at a run's history, swapped for their
                  link as each switch begins: the run fails in words, the
                  file the link leads to as it was
  record lock     a record made under umask 000 and 002 is its owner's
                  alone (0600), and another user never opens it; a start
                  waiting on a record another process holds says so,
                  naming the record, after a few seconds, raises on SIGINT
                  within a second, lets the process exit and goes on once
                  the holder lets go; another user's record is refused at
                  once
  damaged record  each trainer of several networks killed in a switch with
                  renames made, with temporary files and no rename, or with
                  no temporary file left, its record then emptied, cut or
                  given a wrong digit of its end line: refused by a resumed
                  and a fresh start in words naming the temporary files,
                  nothing touched; with none left, removed, and the next
                  start resumes one checkpoint
  history failing each TD trainer whose history is a FIFO no one reads, a
                  link to /dev/full, a directory or a link into a full file
                  system (a small tmpfs): "Failed to save history: <path>"
                  with the system's reason, nothing switched (for /dev/full,
                  written after the last rename, the networks switched)
  live resume     each trainer of several networks resuming from a live
                  run's networks (a checkpoint every game), its reads
                  widened (its line after the first network stalls on a full
                  pipe while the live run switches twice): the networks it
                  resumed are one checkpoint's; another user's record
                  (unreadable) at the set's record: the resume waits for it
                  to go and resumes, or refuses in words after 30 s
  namespace root  each TD trainer as root of a user namespace that maps
                  root alone, or a rootless container's wide map, another
                  user's weights or best-weights file in a sticky
                  directory: refused before the first game in words
  swapped directory
                  another user swaps their directory x for their link to a
                  directory of the saver's, in a loop, in a sticky
                  directory: 2,000 saves, 40 runs and 200 resumes through
                  x/.. refuse the link in words or act in the shared
                  directory; the saver's own file and directories stay as
                  they were, and no temporary file or record is left
  long links      a short path through two links whose texts add up past
                  PATH_MAX: save_weights, BearoffDB.save, td_train and
                  td_train_multi (saving and resuming) and supervised_train
                  save there, and what they saved loads
  descriptor link /proc/self/fd/N of a removed file, a memfd or a regular
                  file: the save answers False and no file is made from the
                  link's text; /dev/stdout into a pipe takes the network,
                  into a file refuses it; a pipe's /proc/self/fd/N takes
                  supervised_train's network once; td_train and
                  td_train_multi resume from /dev/stdin fed by a pipe; a
                  weights file linked to the run's standard output is
                  refused before the first game ("it is a pipe", or a
                  descriptor's regular file, in words)
  relinked temporary
                  each trainer of several networks killed with a ready
                  switch part-way: a temporary name of a target already
                  renamed then made a second name of an older network, the
                  next start finishes and the newest network stays (the name
                  left); one of a target not yet renamed made a link to an
                  older network, it refuses in words ("is not a file this
                  switch made"), nothing touched
  history in place
                  each TD trainer whose history is its link to a file in a
                  directory that refuses new files (run as an ordinary
                  user): refused before the first game in words, nothing
                  written; whose history is a pipe a program reads, killed
                  15 times at random moments: the pipe's last history never
                  names a checkpoint later than the networks the next start
                  finds
  unlisted directory
                  each trainer of several networks, a damaged record in its
                  directory made 0300 (write and search, no listing), with a
                  temporary file there or none: refused in words naming the
                  directory, nothing touched
  no unnamed files
                  each TD trainer without unnamed files (O_TMPFILE refused
                  by a library loaded into it), killed as it writes its
                  check's record or a checkpoint's: the next start to its
                  names removes the record's own file and leaves one
                  checkpoint
  fork in a switch
                  each trainer of several networks training in a thread
                  while the main thread forks sleeping workers, killed 8
                  times while its record is there: the next start settles
                  at once, never waiting on a worker
  first rename failing
                  each TD trainer whose first rename of checkpoint 1 fails
                  and whose record's truncate fails (a library loaded into
                  it): "Failed to save weights: <path>" with the reason, no
                  record or temporary file left, every file checkpoint 0's;
                  with the record's removal refused too, the note says the
                  ready record stays, and the next start finishes
                  checkpoint 1
  batch encoding  encode_boards_batch of twenty million int32 boards (read
                  in place) and of two million boards of Python ints
                  (converted first, keeping the interpreter lock), one input
                  a row: on the main thread under SIGINT (Python's handler,
                  one that raises) the handler's exception within a second;
                  with a handler that does not raise, signalled three times
                  from another process, the whole result; in a daemon thread
                  while the main thread exits 0.05, 0.5 and 1.5 s into the
                  call, the process ends promptly with its own status and
                  the call never returns into its thread
  supervised arrays written during the run
                  supervised_train's targets, boards or both written by
                  another thread after its checks (while it reads its
                  starting weights from a FIFO, between its first epoch and
                  its second, or every millisecond all through the run),
                  with NaN, an infinity, 2.0, -1.0 or random bit patterns:
                  the untouched run's files and best score, and every file
                  the run names loads
  first array call after the exit
                  the first call of a process that makes or reads NumPy
                  arrays (encodings, batch classifications, the trainers
                  over arrays, NumPy rows given as boards), made after the
                  exit began on a daemon thread alive at the exit or on a
                  thread an exit handler starts, NumPy imported before the
                  exit or never: short work answers, long work never
                  returns or raises "work stopped", a call that would load
                  NumPy's interface raises RuntimeError("NumPy arrays
                  unavailable: the process is exiting, and NumPy was not
                  imported before the exit began"); with the interpreter
                  finalizing meanwhile the process ends promptly with its
                  own status; eight threads' first array calls whose load
                  (NumPy's import, held up) is in flight when the program
                  exits, by each ending: the exit waits for the loads and
                  the program ends promptly with its own status; a child
                  forked while another thread imports NumPy (for such a
                  call, or the program's own import) ends by each ending
                  with its own status, never hanging
  caller code at the exit
                  every parameter that takes boards, lists, an array of
                  boards or targets or a list of items holding boards,
                  given elements whose __index__ (or __float__) sleeps,
                  sequences whose __getitem__ does, or sequences that make
                  each number afresh as it is read, whose __del__ sleeps as
                  the module drops it, in a daemon thread while the program
                  exits by sys.exit, at the end of its script or by
                  sys.exit in a SIGTERM handler, buffered and unbuffered:
                  the process ends promptly with its own status, the thread
                  left in that code
  second start while the record is made
                  each TD trainer without unnamed files, held (by a library
                  loaded into it) before each call that makes its record's
                  own file (made, its mode, its lock, its bytes, their sync,
                  its name, the temporary name removed), of its check's
                  record and of checkpoint 0's, while a second start on its
                  names settles (and stops at a resume file it cannot load):
                  the run goes on to its end, the second start says only
                  why it stopped, and one checkpoint is left
  snapshot of a killed switch
                  each trainer of several networks, a run of one game
                  killed before each call that changes a file in its last
                  switch (counted by a traced run), its directory then
                  snapshotted with hard links (cp -al): the next start in
                  the directory and one in the snapshot each leave one
                  checkpoint, the same, and nothing of the switch
  advice followed each trainer of several networks killed at points of its
                  last switch (a temporary file made, the record ready, one
                  network renamed, all but the history), then its record
                  damaged, a pending file lost or replaced by a link, a
                  directory or another user's file, or a target made anew:
                  a start that refuses names every file at the record's
                  temporary names, and with its advice followed to the
                  letter a fresh run leaves its own files and nothing else

CPU counts are read from the process's own mask (os.sched_getaffinity), so
the script can run pinned (taskset -c 0-2).
"""

import json

# Whether a process uses the CPU: shared by the programs and the kit.
CPU_STATE = r'''
def cpu_state(pid):
    """Whether a process that has not ended uses the CPU."""
    def ticks():
        try:
            f = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
            return int(f[11]) + int(f[12])
        except (OSError, IndexError, ValueError):
            return None
    a = ticks()
    time.sleep(0.5)
    b = ticks()
    if a is None or b is None:
        return ""
    return " (the CPU idle)" if b - a <= 2 else " (the CPU busy)"
'''

# The programs share this prelude; none imports the module in it, as some
# register an exit handler first.
PRELUDE = r'''
import json, os, signal, sys, threading, time
FIX = os.environ["FUZZ_FIXTURES"]
if os.environ.get("FUZZ_CPUS"):  # the mask the kit gives this program, set before the module starts its pool
    os.sched_setaffinity(0, {int(c) for c in os.environ["FUZZ_CPUS"].split(",")})
START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
# A race that bears off: rollouts of it read a bearoff database attached to them.
RACE = [0, 3, 3, 3, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -2, -2, -2, -3, -3, -3, 0, 0]
P5 = [os.path.join(FIX, "w196")] + [os.path.join(FIX, "w244")] * 4
H5 = [4] * 5
BEAROFF_FILE = os.path.join(FIX, "bo.db")
CHILD_WAIT = 8.0  # seconds a child may take before it counts as hung
CRASH_SIGNS = ("Fatal Python error", "terminate called", "Sanitizer", "runtime error", "Segmentation fault")

def mark(*words):
    # One write per line: under PYTHONUNBUFFERED=1 print writes each word
    # apart, and a line another thread prints meanwhile (a trainer's
    # banner) would land inside this one.
    sys.stdout.write(" ".join(str(w) for w in words) + "\n")
    sys.stdout.flush()

def fault(*words):
    mark("fault:", *words)

def now():
    return repr(time.monotonic())

def short(x, n=200):
    s = x if isinstance(x, str) else repr(x)
    return s if len(s) <= n else s[:n] + "..."

def described(e):
    return type(e).__name__ + ": " + str(e)[:300]

def same(what, got, want):
    if got != want:
        fault(what, "gave", short(got), "instead of", short(want))
        return False
    return True

def in_daemon_until(call, event, what):
    """Runs call() in a daemon thread (whatever it raises: the exit may stop
    it) and waits until event is set, or reports that what did not happen."""
    def body():
        try:
            call()
        except BaseException:
            pass  # stopped at exit
    threading.Thread(target=body, daemon=True).start()
    if not event.wait(30):
        fault("harness:", what, "in 30 s")

def bear_off(mine, theirs):
    b = [0] * 26
    for k in range(6):
        b[k + 1] = mine[k]
        b[24 - k] = -theirs[k]
    return b

''' + CPU_STATE + r'''
def wait_child(pid, within=CHILD_WAIT):
    """The child's exit status; a note (a string) when it ran past `within` seconds and was killed."""
    deadline = time.monotonic() + within
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            note = cpu_state(pid)
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return note
        time.sleep(0.02)

def judge_child(status, err, within=CHILD_WAIT):
    """Faults of a forked child that must work or end at once with a message and a non-zero status."""
    if isinstance(status, str):
        fault("the child still running", within, "s after the fork" + status + "; its standard error:",
              short(err[-300:]))
    elif status < 0:
        fault("the child died of signal", -status, short(err[-300:]))
    elif any(s in err for s in CRASH_SIGNS):
        fault("the child crashed:", short(err[-400:], 400))
    elif status != 0 and not err.strip():
        fault("the child ended with status", status, "and no message")
    else:
        last = [l for l in err.splitlines() if l.strip()][-1:] or ["no message"]
        mark("child: status", status, "-", short(last[0]))

def read_file(name):
    try:
        return open(name, errors="replace").read()
    except OSError:
        return ""
'''

MODULE_PRELUDE = r'''
import tamrel_core as tc
AFTER = tc.possible_moves(START, 3, 1)[0]
CENTERED = tc.CubeOwner.CENTERED
'''

# A bearoff file made to answer otherwise and still be valid: swapped() of
# its bytes exchanges two positions' tables (their distributions, means and
# index entries), as for the positions of fifteen checkers all on the 1-point
# and all on the 6-point. Child code (fuzz_api.py's reload cases use it too),
# after the module is imported.
BEAROFF_SWAP = r'''
HEADER, N = 28, 54264
ALL_ON_ONE = tc.BearoffDB.position_index([15, 0, 0, 0, 0, 0])
ALL_ON_SIX = tc.BearoffDB.position_index([0, 0, 0, 0, 0, 15])

def swapped(data, i, j):
    data = bytearray(data)
    for start, width in ((HEADER, 64), (HEADER + 64 * N, 4), (HEADER + 68 * N, 4)):
        a, b = start + width * i, start + width * j
        data[a:a + width], data[b:b + width] = data[b:b + width], data[a:a + width]
    return bytes(data)
'''

# --------------------------------------------------------------------------
# 1. Module calls from inside a progress callable or a SIGINT handler that
# does not raise. The outer call is a rollout of a race with a bearoff
# database attached (so it reads the database the inner call may load
# again); the inner call runs once, at the first report or signal.
INSIDE_WHERE = ("a progress callable on one thread", "a progress callable on three threads",
                "a SIGINT handler that does not raise")
INSIDE_WHAT = ("make a rollout strategy of 36 trials and roll out with it",
               "make a rollout strategy of a million trials", "look up the database the outer call uses",
               "make a BearoffDB and generate it", "load the outer call's database again from another file",
               "load a network")
INSIDE_PROGRAM = PRELUDE + r'''
WHERE, WHAT, PAUSE = sys.argv[1], sys.argv[2], float(sys.argv[3])
''' + MODULE_PRELUDE + BEAROFF_SWAP + r'''
open("bo_swapped.db", "wb").write(swapped(open(BEAROFF_FILE, "rb").read(), ALL_ON_ONE, ALL_ON_SIX))
LOOKED = [bear_off((15, 0, 0, 0, 0, 0), (0, 0, 3, 0, 0, 0)), bear_off((0, 0, 0, 0, 0, 15), (0, 0, 3, 0, 0, 0)),
          bear_off((0, 0, 0, 0, 0, 3), (1, 0, 2, 0, 1, 1))]

def lookups(d):
    return [d.lookup_probs(b) for b in LOOKED] + [d.lookup_epc(b, 0) for b in LOOKED]

db = tc.BearoffDB()
assert db.load(BEAROFF_FILE)
other = tc.BearoffDB()
assert other.load("bo_swapped.db")
assert lookups(other) != lookups(db), "the two files answer alike"

def rollout_strategy(n):
    s = tc.create_rollout_5nn(*P5, *H5, n_trials=n, truncation_depth=1, n_threads=1)
    c = s.config()
    return s, (c.n_trials, c.truncation_depth, c.seed)

def rolled_out():
    s, settings = rollout_strategy(36)
    return settings, s.evaluate_board(AFTER, START)

def generated():
    d = tc.BearoffDB()
    d.generate()
    return d.is_loaded(), lookups(d)

def a_network():
    net = tc.NeuralNetwork(4, 196)
    return net.load_weights(P5[0]), tc.NNStrategy(net).evaluate_board(AFTER, START)

# The inner call, and what the same call answers outside (None: make it).
WORK = {
    "make a rollout strategy of 36 trials and roll out with it": (rolled_out, None),
    "make a rollout strategy of a million trials": (lambda: rollout_strategy(10**6)[1], None),
    "look up the database the outer call uses": (lambda: lookups(db), None),
    "make a BearoffDB and generate it": (generated, None),
    "load the outer call's database again from another file":
        (lambda: (db.load("bo_swapped.db"), db.is_loaded(), lookups(db)), lambda: (True, True, lookups(other))),
    "load a network": (a_network, None),
}
call, reference = WORK[WHAT]
want_inner = (reference or call)()

HANDLER = WHERE.startswith("a SIGINT handler")
THREADS = 1 if WHERE.endswith("one thread") else 3
TRIALS = 36 * (80 if HANDLER else 30 if THREADS == 1 else 60)

def outer_strategy():
    r = tc.create_rollout_5nn(*P5, *H5, n_trials=TRIALS, truncation_depth=0, n_threads=THREADS)
    tc.rollout_set_bearoff_db(r, db)
    return r

want_outer = outer_strategy().evaluate_board(RACE, RACE)
state, in_call = {}, [False]

def body(*args):
    if "inside" in state:
        return
    state["inside"] = in_call[0]
    if PAUSE:
        time.sleep(PAUSE)
    try:
        got = call()
    except BaseException as e:
        fault("the call inside raised", described(e))
        return
    same("the call inside", got, want_inner)

r = outer_strategy()
progress = body
if HANDLER:
    signal.signal(signal.SIGINT, body)
    threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGINT)).start()
    progress = None
in_call[0] = True
try:
    got = r.evaluate_board(RACE, RACE, progress)
    same("the outer call", got, want_outer)
except BaseException as e:
    fault("the outer call raised", described(e))
in_call[0] = False
signal.signal(signal.SIGINT, signal.SIG_IGN)
if "inside" not in state:
    fault("the callable never ran")
elif not state["inside"]:
    fault("harness: the signal came after the outer call had returned")
mark("end")
'''

# --------------------------------------------------------------------------
# 2. A multiprocessing child (fork start method) started inside a progress
# callable; its target makes rollout strategies and rolls out with one.
MP_PROGRAM = PRELUDE + r'''
THREADS = int(sys.argv[1])
import multiprocessing
''' + MODULE_PRELUDE + r'''
def target(path):
    with open(path, "w") as f:
        s = tc.create_rollout_5nn(*P5, *H5, n_trials=36, truncation_depth=1, n_threads=2)
        f.write("made a strategy of 36 trials\n")
        f.flush()
        f.write(repr(s.evaluate_board(AFTER, START)["equity"]) + "\n")
        f.flush()
        big = tc.create_rollout_5nn(*P5, *H5, n_trials=10**6, truncation_depth=1, n_threads=2)
        f.write("made a strategy of " + str(big.config().n_trials) + " trials\n")

target("want.out")
want_child = read_file("want.out").splitlines()
r = tc.create_rollout_5nn(*P5, *H5, n_trials=36 * 40, truncation_depth=4, n_threads=THREADS)
want = r.evaluate_board(AFTER, START)
procs = []

def progress(done, total):
    if procs:
        return
    p = multiprocessing.get_context("fork").Process(target=target, args=("child.out",))
    procs.append(p)
    p.start()

try:
    same("the parent's call", r.evaluate_board(AFTER, START, progress), want)
except BaseException as e:
    fault("the parent's call raised", described(e))
if not procs:
    fault("the callable never ran")
else:
    p = procs[0]
    p.join(CHILD_WAIT)
    got = read_file("child.out").splitlines()
    if p.is_alive():
        note = cpu_state(p.pid)
        p.kill()
        p.join()
        fault("the child still running", CHILD_WAIT, "s after it started" + note + ", having written", short(got))
    elif p.exitcode != 0:
        fault("the child ended with exit code", p.exitcode, "having written", short(got))
    else:
        same("the child", got, want_child)
mark("end")
'''

# --------------------------------------------------------------------------
# 3. A child forked inside a progress callable or a SIGINT handler (run at
# a poll of a rollout on three threads on the main thread) that exits,
# returns or raises there.
FORK_WHERE = ("a progress callable on one thread", "a progress callable on three threads",
              "a SIGINT handler at a poll of a call on three threads")
FORK_ENDINGS = ("calls os._exit(0)", "returns", "raises SystemExit (sys.exit())", "raises a plain exception")
FORK_ENDING_PROGRAM = PRELUDE + r'''
WHERE, ENDING = sys.argv[1], sys.argv[2]
''' + MODULE_PRELUDE + r'''
HANDLER = WHERE.startswith("a SIGINT handler")
THREADS = 1 if WHERE.endswith("one thread") else 3
r = tc.create_rollout_5nn(*P5, *H5, n_trials=36 * (100 if HANDLER else 40), truncation_depth=4, n_threads=THREADS)
want = r.evaluate_board(AFTER, START)
forked, in_child, in_call = [], [], [False]

def body(*args):
    if forked:
        return
    forked.append(None)
    if not in_call[0]:
        return
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid:
        forked[0] = pid
        return
    in_child.append(True)
    os.dup2(os.open("child.err", os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 2)
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    if ENDING == "calls os._exit(0)":
        os._exit(0)
    if ENDING == "raises SystemExit (sys.exit())":
        sys.exit()
    if ENDING == "raises a plain exception":
        raise ValueError("raised in the forked child")

progress = body
if HANDLER:
    signal.signal(signal.SIGINT, body)
    threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGINT)).start()
    progress = None
error = None
in_call[0] = True
try:
    got = r.evaluate_board(AFTER, START, progress)
except BaseException as e:
    error = e
in_call[0] = False
if in_child:
    # The child's call is over: it ends as a program would.
    print("the forked child's call " + ("returned" if error is None else "raised " + described(error)),
          file=sys.stderr, flush=True)
    if error is not None:
        raise error
    sys.exit(0)
signal.signal(signal.SIGINT, signal.SIG_IGN)
if error is not None:
    fault("the parent's call raised", described(error))
else:
    same("the parent's call", got, want)
if not forked:
    fault("the callable never ran")
elif forked[0] is None:
    fault("harness: the signal came after the parent's call had returned")
else:
    status = wait_child(forked[0])
    judge_child(status, read_file("child.err"))
mark("end")
'''

# --------------------------------------------------------------------------
# 4. Calls from another thread after the module's exit hook has run: an
# exit handler registered before the import (so it runs after the module's
# own) wakes a daemon thread and joins it. And a rollout with a progress
# callable made by that handler on the main thread.
AFTER_EXIT_THREAD_CALLS = ("NeuralNetwork.load_weights", "BearoffDB.load", "the NNStrategy constructor",
                           "the GamePlanStrategy constructor", "create_rollout_5nn", "create_multipy_5nn",
                           "evaluate_cube_decision", "NeuralNetwork.save_weights", "BearoffDB.save")
AFTER_EXIT_PROGRAM = PRELUDE + r'''
import atexit, hashlib
WHAT = sys.argv[1]
go, outcome = threading.Event(), []

def in_thread():
    go.wait()
    try:
        outcome.append(("answered", CALLS[WHAT]()))
    except BaseException as e:
        outcome.append(("raised", described(e)))

def after_the_hook():
    if WHAT.startswith("a rollout"):
        reports = []
        try:
            got = rollout.evaluate_board(AFTER, START, lambda done, total: reports.append(done))
            same("the rollout", got, want)
            if not reports:
                fault("the progress callable was never called")
        except BaseException as e:
            fault("the rollout raised", described(e))
    else:
        go.set()
        worker.join(CHILD_WAIT)
        if worker.is_alive():
            fault("the thread's call still running", CHILD_WAIT, "s after the exit hook")
        elif outcome[0][0] == "raised":
            fault("the thread's call raised", outcome[0][1])
        else:
            same("the thread's call", outcome[0][1], want)
    mark("end")

atexit.register(after_the_hook)  # before the import: runs after the module's hook
''' + MODULE_PRELUDE + r'''
net = tc.NeuralNetwork(4, 196, 0.1, 5)
db = tc.BearoffDB()
assert db.load(BEAROFF_FILE)

def saved(ok, path):
    return ok, hashlib.sha256(open(path, "rb").read()).hexdigest() if ok else None

def settings(c):
    return c.n_trials, c.truncation_depth, c.seed, c.n_threads

CALLS = {
    "NeuralNetwork.load_weights": lambda: tc.NeuralNetwork(4, 196).load_weights(P5[0]),
    "BearoffDB.load": lambda: (lambda d: (d.load(BEAROFF_FILE), d.is_loaded(), d.lookup_probs(RACE)))(tc.BearoffDB()),
    "the NNStrategy constructor": lambda: type(tc.NNStrategy(P5[0], 4, 196)).__name__,
    "the GamePlanStrategy constructor": lambda: type(tc.GamePlanStrategy(*P5, *H5)).__name__,
    "create_rollout_5nn": lambda: settings(tc.create_rollout_5nn(*P5, *H5, n_trials=360, n_threads=2).config()),
    "create_multipy_5nn": lambda: type(tc.create_multipy_5nn(*P5, *H5, n_plies=2)).__name__,
    "evaluate_cube_decision": lambda: tc.evaluate_cube_decision(START, 1, CENTERED, *P5, *H5),
    "NeuralNetwork.save_weights": lambda: saved(net.save_weights("net_saved"), "net_saved"),
    "BearoffDB.save": lambda: saved(db.save("db_saved"), "db_saved"),
}
if WHAT.startswith("a rollout"):
    rollout = tc.create_rollout_5nn(*P5, *H5, n_trials=144, truncation_depth=2,
                                    n_threads=1 if "one thread" in WHAT else 3)
    want = rollout.evaluate_board(AFTER, START)
else:
    want = CALLS[WHAT]()
    worker = threading.Thread(target=in_thread, daemon=True)
    worker.start()
'''

# The end of a program whose answered() makes its call: on the main thread
# under SIGINT (MODE "SIGINT"), or in a daemon thread while the main thread
# exits, marking each step for the judge.
ANSWER_UNDER_SIGINT_OR_EXIT = r'''
if MODE == "SIGINT":
    mark("start", now())
    try:
        mark("answered", now(), answered())
        time.sleep(5)  # the signal comes here when the call did not wait or read for long
        mark("no KeyboardInterrupt")
    except KeyboardInterrupt:
        mark("KeyboardInterrupt", now())
    mark("end")
else:
    threading.Thread(target=lambda: mark("answered", now(), answered()), daemon=True).start()
    mark("start", now())
    time.sleep(0.5)
    mark("exiting", now())
    sys.exit(3)
'''

# --------------------------------------------------------------------------
# 5. Loads from a FIFO no one writes (no writer at all, or one that holds
# it open and writes nothing) and saves of files larger than a pipe's
# buffer to a pipe whose reader reads nothing: under SIGINT on the main
# thread, and in a daemon thread while the main thread exits.
STALLED = ("NeuralNetwork.load_weights from a FIFO no one opened for writing",
           "NeuralNetwork.load_weights from a FIFO whose writer writes nothing",
           "BearoffDB.load from a FIFO no one opened for writing",
           "BearoffDB.load from a FIFO whose writer writes nothing",
           "the NNStrategy constructor reading a FIFO whose writer writes nothing",
           "NeuralNetwork.save_weights of 400 KB to a pipe whose reader reads nothing",
           "BearoffDB.save of 5 MB to a pipe whose reader reads nothing")
STALL_PROGRAM = PRELUDE + r'''
OP, MODE = sys.argv[1], sys.argv[2]
os.mkfifo("stall")
held = []
if "whose writer writes nothing" in OP:
    held.append(os.open("stall", os.O_RDWR))  # a writer (and reader) that never writes
elif "whose reader reads nothing" in OP:
    held.append(os.open("stall", os.O_RDONLY | os.O_NONBLOCK))
''' + MODULE_PRELUDE + r'''
wide = tc.NeuralNetwork(512, 196, 0.1, 5)
db = tc.BearoffDB()
assert db.load(BEAROFF_FILE)
CALLS = {
    "NeuralNetwork.load_weights": lambda: tc.NeuralNetwork(4, 196).load_weights("stall"),
    "BearoffDB.load": lambda: tc.BearoffDB().load("stall"),
    "the NNStrategy constructor": lambda: tc.NNStrategy("stall", 4, 196),
    "NeuralNetwork.save_weights": lambda: wide.save_weights("stall"),
    "BearoffDB.save": lambda: db.save("stall"),
}
call = CALLS[next(k for k in CALLS if OP.startswith(k))]

def answered():
    try:
        return short(call(), 40).replace(" ", "")
    except KeyboardInterrupt:
        raise
    except Exception as e:
        return "raised-" + type(e).__name__
''' + ANSWER_UNDER_SIGINT_OR_EXIT

# --------------------------------------------------------------------------
# 6. A rollout in a daemon thread whose progress callable waits on an event
# never set (a pause button), or sleeps at every report, while the main
# thread exits (status 0).
PAUSED = ("waits on an event never set", "sleeps 150 ms at every report")
PAUSED_PROGRAM = PRELUDE + r'''
HOW, THREADS = sys.argv[1], int(sys.argv[2])
''' + MODULE_PRELUDE + r'''
r = tc.create_rollout_5nn(*P5, *H5, n_trials=36 * 2000, truncation_depth=4, n_threads=THREADS)
reported, never = threading.Event(), threading.Event()

def progress(done, total):
    reported.set()
    if HOW.startswith("waits"):
        never.wait()
    else:
        time.sleep(0.15)

threading.Thread(target=r.evaluate_board, args=(AFTER, START, progress), daemon=True).start()
if not reported.wait(30):
    fault("harness: no progress report in 30 s")
time.sleep(0.3)
mark("exiting", now())
'''

# --------------------------------------------------------------------------
# 7. A forked child narrows its CPU mask to one CPU before its first
# parallel call, after the parent made parallel calls: its pool has as many
# threads as a fresh process's under that mask, and its results are the
# parent's. Mode "fresh" is that fresh process.
MASKED_CALLS = ("a rollout with n_threads=0", "a rollout on three threads",
                "a 3-ply cube decision on three threads")
MASK_PROGRAM = PRELUDE + r'''
MODE, WHAT, CPU = sys.argv[1], sys.argv[2], int(sys.argv[3])
''' + MODULE_PRELUDE + r'''
def call():
    if WHAT.startswith("a rollout"):
        r = tc.create_rollout_5nn(*P5, *H5, n_trials=144, truncation_depth=2,
                                  n_threads=0 if "n_threads=0" in WHAT else 3)
        return r.evaluate_board(AFTER, START)
    return tc.cube_decision_nply(START, 1, CENTERED, 3, *P5, *H5, n_threads=3)

def counted():
    """The call's result, and the process's threads after it."""
    t = threading.Thread(target=lambda: None)  # a runtime's helper thread, if any, starts with the first
    t.start()
    t.join()
    while str(t.native_id) in os.listdir("/proc/self/task"):
        time.sleep(0.01)
    got = call()
    return got, len(os.listdir("/proc/self/task"))

if MODE == "fresh":
    os.sched_setaffinity(0, {CPU})
    got, threads = counted()
    mark("threads", threads)
    mark("end")
    sys.exit(0)
call()  # the parent's pool, built for its whole mask, has worked
want = call()
sys.stdout.flush()
pid = os.fork()
if pid == 0:
    try:
        os.dup2(os.open("child.err", os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 2)
        os.sched_setaffinity(0, {CPU})
        got, threads = counted()
        with open("child.out", "w") as f:
            json.dump([threads, got == want], f)
    finally:
        os._exit(0)
status = wait_child(pid)
if isinstance(status, str):
    fault("the child still running", CHILD_WAIT, "s after the fork" + status)
elif status != 0:
    fault("the child ended with status", status, short(read_file("child.err")[-300:]))
else:
    out = read_file("child.out")
    if not out:
        fault("the child wrote nothing:", short(read_file("child.err")[-300:]))
    else:
        threads, equal = json.loads(out)
        mark("threads", threads)
        if not equal:
            fault("the child's results differ from the parent's")
mark("end")
'''

# --------------------------------------------------------------------------
# 8. A child forked inside an exit handler that runs after the module's
# hook: a thread of the child (or the handler itself) makes a call that
# runs without the interpreter lock; it is served.
EXIT_FORK_WHERE = ("a thread of the child", "the child's exit handler itself")
EXIT_FORK_CALLS = ("a rollout on two threads", "a 3-ply cube decision on two threads")
EXIT_FORK_PROGRAM = PRELUDE + r'''
import atexit
WHERE, WHAT = sys.argv[1], sys.argv[2]

def run(box):
    try:
        box.append(("answered", CALLS[WHAT]()))
    except BaseException as e:
        box.append(("raised", described(e)))

def fork_at_exit():
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        os.dup2(os.open("child.err", os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 2)
        box = []
        if WHERE == "a thread of the child":
            t = threading.Thread(target=run, args=(box,))
            t.start()
            t.join(CHILD_WAIT - 2)
            if t.is_alive():
                open("child.out", "w").write("the thread's call still running\n")
                os._exit(9)
        else:
            run(box)
        with open("child.out", "w") as out:
            if box[0][0] == "raised":
                out.write("raised " + box[0][1] + "\n")
            else:
                out.write("same\n" if box[0][1] == want else "differs: " + short(box[0][1]) + "\n")
        return  # the child ends as the program does
    status = wait_child(pid)
    said = read_file("child.out").strip()
    if isinstance(status, str) or status != 0:
        fault("the child ended with status", status, "having said", short(said or "nothing"), "-",
              short(read_file("child.err")[-300:]))
    elif said != "same":
        fault("the child's call:", short(said or "nothing said", 400))
    mark("end")

atexit.register(fork_at_exit)  # before the import: runs after the module's hook
''' + MODULE_PRELUDE + r'''
CALLS = {
    "a rollout on two threads":
        lambda: tc.create_rollout_5nn(*P5, *H5, n_trials=144, truncation_depth=2,
                                      n_threads=2).evaluate_board(AFTER, START),
    "a 3-ply cube decision on two threads": lambda: tc.cube_decision_nply(START, 1, CENTERED, 3, *P5, *H5, n_threads=2),
}
want = CALLS[WHAT]()
'''

# --------------------------------------------------------------------------
# 9. Deep searches on three threads, interrupted by SIGINT or running in a
# daemon thread when the main thread exits; the kit narrows the mask.
DEEP = ("cube_decision_nply at 6 plies", "a 4-ply move choice with full-depth replies",
        "cubeful_equity_nply at 6 plies")
DEEP_PROGRAM = PRELUDE + r'''
SEARCH, MODE = sys.argv[1], sys.argv[2]
''' + MODULE_PRELUDE + r'''
def search():
    if SEARCH.startswith("cube_decision_nply"):
        return tc.cube_decision_nply(START, 1, CENTERED, 6, *P5, *H5, n_threads=3)
    if SEARCH.startswith("cubeful_equity_nply"):
        return tc.cubeful_equity_nply(START, CENTERED, tc.GamePlanStrategy(*P5, *H5), n_plies=6, n_threads=3)
    m = tc.create_multipy_5nn(*P5, *H5, n_plies=4, parallel_evaluate=True, parallel_threads=3,
                              full_depth_opponent=True, filter_max_moves=8, filter_threshold=0.5)
    return m.best_move_index(tc.possible_moves(START, 3, 1), START)

if MODE == "SIGINT":
    mark("start", now())
    try:
        search()
        mark("answered", now(), "search-ended")
        time.sleep(5)
        mark("no KeyboardInterrupt")
    except KeyboardInterrupt:
        mark("KeyboardInterrupt", now())
    mark("end")
else:
    threading.Thread(target=search, daemon=True).start()
    mark("start", now())
    time.sleep(0.5)
    mark("exiting", now())
    sys.exit(3)
'''

# --------------------------------------------------------------------------
# Programs 10 to 12 make a call under SIGINT with Python's handler or with
# one that raises an exception of its own; "raised" lines say what a call
# raised and when, for the kit to judge.
HANDLERS = ("Python's handler", "a handler that raises")
HANDLED = r'''
class HandlerError(Exception):
    """What the caller's own SIGINT handler raises."""

HANDLER_RAN_IN = []  # the function the handler interrupted

def raising(signum, frame):
    HANDLER_RAN_IN.append(frame.f_code.co_name if frame is not None else "?")
    mark("handler", now(), "ran in", HANDLER_RAN_IN[-1])  # shown if the program is killed later
    raise HandlerError("raised by the SIGINT handler")

if MODE == "a handler that raises":
    signal.signal(signal.SIGINT, raising)

def raised(e):
    mark("raised", now(), type(e).__name__, short(str(e), 80))

def interrupted_call(call, announce=True):
    """The call on the main thread; the kit sends SIGINT after 'start' (which
    the call itself announces when `announce` is false)."""
    if announce:
        mark("start", now())
    try:
        call()
        mark("answered", now())
    except BaseException as e:
        raised(e)
'''

# --------------------------------------------------------------------------
# 10. A call that waits for a rollout strategy serving a daemon thread's
# rollout, which is paused in its progress callable (an event never set) or
# merely long: on the main thread under SIGINT, or in another daemon thread
# while the main thread exits (status 3).
WAITING = ("evaluate_board", "rollout_position", "cubeful_evaluate_board", "cube_decision", "set_seed",
           "set_move_filter", "clear_internal_caches", "rollout_set_bearoff_db")
FIRST = ("paused in its progress callable", "merely long")
WAIT_PROGRAM = PRELUDE + r'''
METHOD, FIRST, MODE = sys.argv[1], sys.argv[2], sys.argv[3]
''' + MODULE_PRELUDE + HANDLED + r'''
# Minutes of trials on two threads: a first call that is merely long outlasts the case.
r = tc.create_rollout_5nn(*P5, *H5, n_trials=36 * 5000, truncation_depth=4, n_threads=2)
db = tc.BearoffDB()
assert db.load(BEAROFF_FILE)
WAIT_CALLS = {
    "evaluate_board": lambda: r.evaluate_board(AFTER, START),
    "rollout_position": lambda: r.rollout_position(AFTER),
    "cubeful_evaluate_board": lambda: r.cubeful_evaluate_board(AFTER, START, 1, CENTERED),
    "cube_decision": lambda: r.cube_decision(START, 1, CENTERED),
    "set_seed": lambda: r.set_seed(7),
    "set_move_filter": lambda: r.set_move_filter(tc.PubEval()),
    "clear_internal_caches": lambda: r.clear_internal_caches(),
    "rollout_set_bearoff_db": lambda: tc.rollout_set_bearoff_db(r, db),
}
call = WAIT_CALLS[METHOD]
held, never = threading.Event(), threading.Event()

def progress(done, total):
    held.set()
    if FIRST.startswith("paused"):
        never.wait()

in_daemon_until(lambda: r.evaluate_board(AFTER, START, progress), held, "the first call made no progress report")
if MODE == "exit":
    ended = []

    def waiting():
        try:
            call()
            ended.append("answered")
        except BaseException as e:
            ended.append(described(e))

    threading.Thread(target=waiting, daemon=True).start()
    time.sleep(0.5)
    if ended:
        fault("the waiting call ended while the first held the strategy:", ended[0])
    mark("exiting", now())
    sys.exit(3)
interrupted_call(call)
mark("end")
'''

# --------------------------------------------------------------------------
# 11. A long module call made from a progress callable on a worker thread of
# a rollout on three threads: SIGINT interrupts the outer call on the main
# thread, whose own reports return at once (the handler runs at a poll or
# in the callable, as it comes) or wait on an event never set (a pause: it
# runs in the callable); or the main thread exits while the outer call runs
# in a daemon thread (status 3).
INNER = ("a rollout of 20,000 trials", "a 5-ply cube_decision_nply")
MAIN_REPORTS = ("return at once", "wait on an event never set")
NESTED_PROGRAM = PRELUDE + r'''
INNER, MAIN_REPORTS, MODE = sys.argv[1], sys.argv[2], sys.argv[3]
''' + MODULE_PRELUDE + HANDLED + r'''
STOPPED_INNER = "work interrupted: the call it was made inside was interrupted"
outer = tc.create_rollout_5nn(*P5, *H5, n_trials=36 * 400, truncation_depth=4, n_threads=3)
claim, inner, began = threading.Lock(), {}, threading.Event()

def inner_call():
    # Each takes seconds to minutes when nothing stops it.
    if INNER.startswith("a rollout"):
        s = tc.create_rollout_5nn(*P5, *H5, n_trials=20000, n_threads=1)
        began.set()
        mark("start", now())
        return s.evaluate_board(AFTER, START)
    began.set()
    mark("start", now())
    return tc.cube_decision_nply(START, 1, CENTERED, 5, *P5, *H5, n_threads=1)

def progress(done, total):
    if threading.current_thread() is threading.main_thread():
        if MAIN_REPORTS.startswith("wait"):
            threading.Event().wait()
        return
    with claim:
        if inner:
            return
        inner["thread"] = threading.current_thread().name
    try:
        inner_call()
    except BaseException as e:
        inner["raised"] = e
        raise
    inner["answered"] = True

if MODE == "exit":
    in_daemon_until(lambda: outer.evaluate_board(AFTER, START, progress), began,
                    "no worker thread reported progress")
    time.sleep(0.5)
    mark("exiting", now())
    sys.exit(3)
interrupted_call(lambda: outer.evaluate_board(AFTER, START, progress), announce=False)
if "thread" not in inner:
    fault("harness: no worker thread reported progress")
elif "raised" in inner:
    e = inner["raised"]
    if type(e) is not RuntimeError or str(e) != STOPPED_INNER:
        fault("the inner call raised", described(e), "instead of RuntimeError:", STOPPED_INNER)
elif "answered" in inner:
    where = ["(the handler ran in " + HANDLER_RAN_IN[0] + ")"] if HANDLER_RAN_IN else []
    fault("the inner call ran to its end", *where)
else:
    fault("the inner call was still running when the outer call ended")
mark("end")
'''

# --------------------------------------------------------------------------
# 12. Work that keeps the interpreter lock: the base class's evaluate_board
# on a deep search (on one thread and on three) and on a bearoff wrapper
# around one, and a rollout factory building a table of dice for full
# games (600,000 of them under SIGINT: seconds of rows). Under SIGINT on the
# main thread; and from a thread that an exit handler running after the
# module's hook starts and joins, where a search raises "work stopped" and
# the factory answers. (A thread the exit left behind is not asked: its long
# calls never return, as test_exit.py shows.)
LOCKED = ("Strategy.evaluate_board on a 5-ply search", "Strategy.evaluate_board on a 5-ply search on three threads",
          "a BearoffStrategy around a 5-ply search", "create_rollout_5nn building a table of dice for full games")
LOCKED_PROGRAM = PRELUDE + r'''
import atexit
WHAT, MODE = sys.argv[1], sys.argv[2]
FACTORY = WHAT.startswith("create_rollout")
# At exit only the factory's answer counts: a smaller table, still of many blocks of rows.
TRIALS = 100000 if MODE == "exit" else 600000
STOP_WITHIN = 1.5  # seconds a search may take to raise once the exit stops it
ANSWER_WITHIN = 12  # seconds the thread's call may take at exit
STOPPED = "work stopped: the process is exiting"
go, outcome = threading.Event(), []

def in_thread():
    go.wait()
    began = time.monotonic()
    try:
        got = CALLS[WHAT]()
        outcome.append(("answered", time.monotonic() - began, got))
    except BaseException as e:
        outcome.append(("raised", time.monotonic() - began, e))

def after_the_hook():
    worker = threading.Thread(target=in_thread)
    worker.start()
    go.set()
    worker.join(ANSWER_WITHIN)
    if worker.is_alive():
        fault("the thread's call still running", ANSWER_WITHIN, "s after the exit hook")
    else:
        how, took, got = outcome[0]
        if FACTORY:
            if how == "raised":
                fault("the factory raised", described(got))
            else:
                same("the factory's strategy's trials", got, TRIALS)
        elif how == "answered":
            fault("the search answered after %.1f s instead of stopping" % took)
        elif type(got) is not RuntimeError or str(got) != STOPPED:
            fault("the search raised", described(got), "instead of RuntimeError:", STOPPED)
        elif took > STOP_WITHIN:
            fault("the search stopped %.2f s after it began" % took)
    mark("end")

if MODE == "exit":
    atexit.register(after_the_hook)  # before the import: runs after the module's hook
''' + MODULE_PRELUDE + HANDLED + r'''
def search(threads):
    # Minutes at five plies with every reply searched.
    return tc.create_multipy_5nn(*P5, *H5, n_plies=5, full_depth_opponent=True, filter_max_moves=8,
                                 filter_threshold=0.5, parallel_evaluate=threads > 1, parallel_threads=threads)

db = tc.BearoffDB()
assert db.load(BEAROFF_FILE)
CALLS = {
    "Strategy.evaluate_board on a 5-ply search": lambda: tc.Strategy.evaluate_board(search(1), AFTER, START),
    "Strategy.evaluate_board on a 5-ply search on three threads":
        lambda: tc.Strategy.evaluate_board(search(3), AFTER, START),
    "a BearoffStrategy around a 5-ply search":
        lambda: tc.BearoffStrategy(search(1), db).evaluate_board(AFTER, START),
    "create_rollout_5nn building a table of dice for full games":
        lambda: tc.create_rollout_5nn(*P5, *H5, n_trials=TRIALS, truncation_depth=0, n_threads=1).config().n_trials,
}
if MODE != "exit":
    interrupted_call(CALLS[WHAT])
    mark("end")
'''

# --------------------------------------------------------------------------
# 13. Caller code that a rollout runs (its progress callable, on the calling
# thread or on a worker; a SIGALRM handler run at one of its polls as it
# begins, while it builds its dice, while its trials run and while it
# reports; the callables of rollouts nested two and three deep, the last one
# calling the first) calls the strategy the rollout holds: each method of
# it, the base form, and calls that use it as a strategy. Every such call is
# refused at once with the strategy's own error, while cancel, is_cancelled,
# reset_cancel and config answer; no call crashes or hangs, and every
# rollout of the chain gives the answer it gives without the caller's code.
HELD_REFUSED = "A rollout strategy cannot be used from inside its own rollout"
HELD_CALLS = ("evaluate_board", "rollout_position", "cubeful_evaluate_board", "cube_decision", "set_seed",
              "set_move_filter", "clear_internal_caches", "rollout_set_bearoff_db",
              "Strategy.evaluate_board (the base form)", "a BearoffStrategy around it",
              "cubeful_equity_nply with it as the strategy")
HELD_OPEN = ("is_cancelled and config", "cancel, is_cancelled and reset_cancel")
# (label, chain of thread counts, which thread's report makes the call)
HELD_CALLABLES = (
    ("a progress callable on the calling thread (a rollout on one thread)", [1], "calling"),
    ("a progress callable on the calling thread (a rollout on three threads)", [3], "calling"),
    ("a progress callable on a worker (a rollout on three threads)", [3], "worker"),
)
HELD_PHASES = (("as the call begins", "begins"), ("while it builds its dice", "dice"),
               ("while its trials run", "trials"), ("while it reports", "reports"))
HELD_NESTED = (
    ("A's callable rolls out B, whose callable calls A (both on one thread)", [1, 1], "calling"),
    ("A's callable rolls out B, whose callable calls A (A on one thread, B on three; from B's workers)",
     [1, 3], "worker"),
    ("A's callable rolls out B, whose callable calls A (A on one thread, B on three; from B's calling thread)",
     [1, 3], "calling"),
    ("A's callable rolls out B, whose callable calls A (A on three threads, B on one; from A's workers)",
     [3, 1], "worker"),
    ("A's callable rolls out B, whose callable calls A (A on three threads, B on one; from A's calling thread)",
     [3, 1], "calling"),
    ("A's callable rolls out B, whose callable calls A (both on three threads; from workers)", [3, 3], "worker"),
    ("A's callable rolls out B, whose callable calls A (both on three threads; from the calling threads)",
     [3, 3], "calling"),
    ("A->B->C->A, each a callable rolling out the next (all on one thread)", [1, 1, 1], "calling"),
    ("A->B->C->A, each a callable rolling out the next (all on three threads; from workers)", [3, 3, 3], "worker"),
    ("A->B->C->A, each a callable rolling out the next (all on three threads; from the calling threads)",
     [3, 3, 3], "calling"),
    ("A->B->C->A, each a callable rolling out the next (A and C on one thread, B on three; from B's workers)",
     [1, 3, 1], "worker"),
)
HELD_PROGRAM = PRELUDE + r'''
SPEC = json.loads(sys.argv[1])
CHAIN, WHERE, ON, PHASE, METHOD = SPEC["chain"], SPEC["where"], SPEC["on"], SPEC["phase"], SPEC["method"]
''' + MODULE_PRELUDE + r'''
REFUSED = "A rollout strategy cannot be used from inside its own rollout"
REFUSE_WITHIN = 2.0  # seconds: "at once", on a loaded machine
HANDLER = WHERE == "handler"
DICE = PHASE == "dice"
# The opponent bears off its last checker with any roll: every trial ends at
# its first move, so a rollout of many trials is quick while its table of
# dice for full games (200 moves a row) takes most of a second to build.
ONE_LEFT = [0, 0, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, -1, 0]
# The positions rolled out (after a move) and decided (before a roll); a
# call inside that is let through (not refused) rolls them out too.
BOARD, PRE = (ONE_LEFT, ONE_LEFT) if DICE else (AFTER, START)
DICE_TRIALS = 120000
# A handler's trials outlast the polls that run it; a callable's make a chain quick.
TRIALS = 36 * (200 if HANDLER else 40)
db = tc.BearoffDB()
assert db.load(BEAROFF_FILE)

def strategy(level):
    s = tc.create_rollout_5nn(*P5, *H5, n_trials=36 if DICE else TRIALS, truncation_depth=0 if DICE else 4,
                              n_threads=CHAIN[level], seed=42 + level)
    if DICE:
        s.config().n_trials = DICE_TRIALS  # above the factory's table: the next rollout builds one
    return s

N_TRIALS = DICE_TRIALS if DICE else TRIALS
CALLS = {
    "evaluate_board": lambda r: r.evaluate_board(BOARD, PRE),
    "rollout_position": lambda r: r.rollout_position(BOARD),
    "cubeful_evaluate_board": lambda r: r.cubeful_evaluate_board(BOARD, PRE, 1, CENTERED),
    "cube_decision": lambda r: r.cube_decision(PRE, 1, CENTERED),
    "set_seed": lambda r: r.set_seed(7),
    "set_move_filter": lambda r: r.set_move_filter(tc.PubEval()),
    "clear_internal_caches": lambda r: r.clear_internal_caches(),
    "rollout_set_bearoff_db": lambda r: tc.rollout_set_bearoff_db(r, db),
    "Strategy.evaluate_board (the base form)": lambda r: tc.Strategy.evaluate_board(r, BOARD, PRE),
    "a BearoffStrategy around it": lambda r: tc.BearoffStrategy(r, db).evaluate_board(BOARD, PRE),
    "cubeful_equity_nply with it as the strategy": lambda r: tc.cubeful_equity_nply(PRE, CENTERED, r, n_plies=1),
    # These stay open: what they answer inside.
    "is_cancelled and config": lambda r: (r.is_cancelled(), r.config().n_trials),
    "cancel, is_cancelled and reset_cancel": lambda r: (r.cancel(), r.is_cancelled(), r.reset_cancel(), r.is_cancelled()),
}
OPEN = {"is_cancelled and config": (False, N_TRIALS), "cancel, is_cancelled and reset_cancel": (None, True, None, False)}
call = CALLS[METHOD]
want = [strategy(k).evaluate_board(BOARD, START) for k in range(len(CHAIN))]

S = [strategy(k) for k in range(len(CHAIN))]
callers, fired, results, inner = {}, [False] * len(CHAIN), {}, {}
claim = threading.Lock()
state = {"in_call": False, "reports": 0, "in_callable": False, "armed": False, "phase": None}

def inner_call():
    """The last link of the chain: the call into the first strategy, which its rollout holds."""
    began = time.monotonic()
    try:
        got = call(S[0])
        inner["outcome"] = ("answered", got, time.monotonic() - began)
    except BaseException as e:
        inner["outcome"] = ("raised", e, time.monotonic() - began)

def roll(level):
    callers[level] = threading.get_ident()
    return S[level].evaluate_board(BOARD, START, progress_of(level))

def take(level):
    with claim:
        if fired[level]:
            return False
        fired[level] = True
        return True

def progress_of(level):
    def progress(done, total):
        if HANDLER:
            return report(done, total)
        # On a level with three threads the call comes from the kind of
        # thread asked for, or at the last report when no such thread reported.
        if CHAIN[level] > 1 and done < total and (ON == "worker") == (threading.get_ident() == callers[level]):
            return
        if not take(level):
            return
        if level + 1 < len(CHAIN):
            try:
                results[level + 1] = roll(level + 1)
            except BaseException as e:
                results[level + 1] = e
        else:
            inner_call()
    return progress

def phase_now():
    return "reports" if state["in_callable"] else "trials" if state["reports"] else "before its first report"

def handler(signum, frame):
    if not state["in_call"] or fired[0]:
        return
    phase = phase_now()
    if PHASE == "trials" and phase != "trials" or PHASE == "reports" and phase != "reports":
        signal.setitimer(signal.ITIMER_REAL, 0.02)  # later, in the phase asked for
        return
    fired[0] = True
    state["phase"] = phase
    inner_call()

def report(done, total):
    state["reports"] += 1
    if fired[0]:
        return
    if PHASE == "trials" and not state["armed"]:
        state["armed"] = True
        signal.setitimer(signal.ITIMER_REAL, 0.02)  # runs at a poll of the trials
    elif PHASE == "reports" and threading.current_thread() is threading.main_thread():
        state["in_callable"] = True
        signal.setitimer(signal.ITIMER_REAL, 0.001)  # runs here, in the sleep
        time.sleep(0.05)
        state["in_callable"] = False

if HANDLER:
    signal.signal(signal.SIGALRM, handler)
state["in_call"] = True
if HANDLER and PHASE in ("begins", "dice"):
    signal.setitimer(signal.ITIMER_REAL, 0.001)  # pending as the call begins: run at its first poll
try:
    results[0] = roll(0)
except BaseException as e:
    results[0] = e
state["in_call"] = False
signal.setitimer(signal.ITIMER_REAL, 0)
signal.signal(signal.SIGALRM, signal.SIG_IGN)

# The chain's rollouts: each the answer it gives alone. A cancel (reset at
# once) may end the first one's rollout on several threads.
for k in range(len(CHAIN)):
    name = "the rollout of " + "ABC"[k]
    got = results.get(k, "nothing: it was never made")
    if isinstance(got, tc.RolloutCancelled) and k == 0 and METHOD.startswith("cancel") and CHAIN[0] > 1:
        continue
    if isinstance(got, BaseException):
        fault(name, "raised", described(got))
    else:
        same(name, got, want[k])
if not all(fired):
    fault("harness: the caller's code never made its call", "(levels that did: %s)" % fired,
          "" if not HANDLER else "(the handler ran in no %s phase)" % PHASE)
elif "outcome" not in inner:
    fault("harness: the call inside was never made")
else:
    how, got, took = inner["outcome"]
    if METHOD in OPEN:
        if how == "raised":
            fault("the call inside raised", described(got))
        else:
            same("the call inside", got, OPEN[METHOD])
    elif how == "answered":
        fault("the call inside answered", short(got, 120), "after %.2f s instead of raising RuntimeError: %s" % (took, REFUSED))
    elif not isinstance(got, RuntimeError) or str(got) != REFUSED:
        fault("the call inside raised", described(got), "instead of RuntimeError:", REFUSED)
    elif took > REFUSE_WITHIN:
        fault("the call inside was refused %.2f s after it began" % took)
if HANDLER and DICE and state["phase"] not in (None, "before its first report"):
    fault("harness: the table of dice was built before the handler ran (it ran in the phase: %s)" % state["phase"])
mark("end")
'''

# --------------------------------------------------------------------------
# 14. Waits by calls that keep the interpreter lock: the base class's
# Strategy.evaluate_board on a rollout strategy, a BearoffStrategy around
# it and cubeful_equity_nply with it as the strategy, made while another
# thread's rollout of that strategy reports to a progress callable (which
# needs the lock), from the main thread, from another thread and from a
# worker's progress callable of another rollout. The call answers once the
# holder ends, as it answers alone, and a ticking thread keeps ticking while
# it waits; on the main thread under SIGINT it raises the handler's
# exception within a second; in a daemon thread while the main thread exits
# the process ends promptly.
BASE_FORMS = ("Strategy.evaluate_board (the base form)", "a BearoffStrategy around it",
              "cubeful_equity_nply with it as the strategy")
BASE_WAITERS = ("the main thread", "another thread", "a worker's progress callable of another rollout")
BASE_HOLDERS = ("reporting to a progress callable", "paused in its progress callable")
BASE_PROGRAM = PRELUDE + r'''
# MODE: "answers", "exit", or the SIGINT handler (HANDLERS) of a main-thread wait.
FORM, WHERE, HOLDER, MODE = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
''' + MODULE_PRELUDE + HANDLED + r'''
TICK_GAP = 0.75  # seconds the ticking thread may stand still while the call waits
db = tc.BearoffDB()
assert db.load(BEAROFF_FILE)
FORMS = {
    "Strategy.evaluate_board (the base form)": lambda r: tc.Strategy.evaluate_board(r, AFTER, START),
    "a BearoffStrategy around it": lambda r: tc.BearoffStrategy(r, db).evaluate_board(AFTER, START),
    "cubeful_equity_nply with it as the strategy": lambda r: tc.cubeful_equity_nply(START, CENTERED, r, n_plies=1),
}
form = FORMS[FORM]
ANSWERS = MODE == "answers"
# Answering, the holder sleeps 10 ms at each report (about a second and a
# half in all); otherwise it outlasts the case.
HOLD_TRIALS = 36 * 40 if ANSWERS else 36 * 5000

def rollout(n, threads=2):
    return tc.create_rollout_5nn(*P5, *H5, n_trials=n, truncation_depth=4, n_threads=threads)

r = rollout(HOLD_TRIALS)
if ANSWERS:
    want_holder = rollout(HOLD_TRIALS).evaluate_board(AFTER, START)
    want = form(rollout(HOLD_TRIALS))
held, never, holder_done, times = threading.Event(), threading.Event(), threading.Event(), {}

def holder_progress(done, total):
    held.set()
    if done == total:
        # The holder's last report: its rollout's end, which a waiter that
        # then keeps the interpreter lock may keep it from recording.
        times["holder's last report"] = time.monotonic()
    if HOLDER.startswith("paused"):
        never.wait()
    elif ANSWERS:
        time.sleep(0.01)

def holder():
    try:
        times["holder"] = r.evaluate_board(AFTER, START, holder_progress)
    except BaseException as e:
        times["holder"] = e
    holder_done.set()

ticks = []

def ticking():
    while True:
        ticks.append(time.monotonic())
        time.sleep(0.01)

threading.Thread(target=ticking, daemon=True).start()

def waited():
    """The call, timed; what it answered or raised."""
    times["wait began"] = time.monotonic()
    try:
        times["waiter"] = form(r)
    except BaseException as e:
        times["waiter"] = e
    times["waiter ended"] = time.monotonic()

def from_a_worker():
    """The call from the first report of another rollout's worker thread."""
    other, caller, claim = rollout(36 * 40, 3), threading.get_ident(), threading.Lock()
    def progress(done, total):
        if threading.get_ident() == caller and done < total:
            return
        with claim:
            if "wait began" in times:
                return
            times["wait began"] = None
        waited()
    try:
        other.evaluate_board(AFTER, START, progress)
    except BaseException as e:
        times.setdefault("waiter", e)

in_daemon_until(holder, held, "the holder made no progress report")
waiter = {"the main thread": waited, "another thread": waited, "a worker's progress callable of another rollout":
          from_a_worker}[WHERE]
if MODE == "exit":
    threading.Thread(target=waiter, daemon=True).start()
    time.sleep(0.5)
    if "waiter ended" in times:
        fault("the waiting call ended while the holder held the strategy:", short(times["waiter"]))
    mark("exiting", now())
    sys.exit(3)
if not ANSWERS:
    interrupted_call(lambda: form(r))
    mark("end")
    sys.exit(0)
if WHERE == "the main thread":
    waiter()
else:
    t = threading.Thread(target=waiter, daemon=True)
    t.start()
    t.join(15)
    if t.is_alive():
        fault("the waiting call still running 15 s after it began")
ended = time.monotonic()
if not holder_done.wait(10):
    fault("the holder's rollout never ended")
elif isinstance(times["holder"], BaseException):
    fault("the holder's rollout raised", described(times["holder"]))
else:
    same("the holder's rollout", times["holder"], want_holder)
if "waiter ended" in times:
    if isinstance(times["waiter"], BaseException):
        fault("the waiting call raised", described(times["waiter"]))
    else:
        same("the waiting call", times["waiter"], want)
    last = times.get("holder's last report", ended)
    if times["waiter ended"] < last:
        fault("the waiting call answered while the holder held the strategy")
    if last - times["wait began"] < 0.2:
        fault("harness: the holder ended before the call waited")
    # While the call waits, other threads run: the ticks have no gap longer than TICK_GAP.
    until = min(last, times["waiter ended"])
    seen = [times["wait began"]] + [t for t in ticks if times["wait began"] < t < until] + [until]
    gap = max(b - a for a, b in zip(seen, seen[1:]))
    if gap > TICK_GAP:
        fault("a ticking thread stood still %.2f s while the call waited (the interpreter lock kept)" % gap)
mark("end")
'''

# --------------------------------------------------------------------------
# 15. The trainers' files. A resume file (supervised_train's starting
# weights) that is a FIFO no one opens: with the trainer in a daemon thread
# the main thread runs on and its exit ends the process; on the main thread
# SIGINT raises KeyboardInterrupt; one that a thread of the program writes
# later is read, and the run is the one resumed from a regular file.
# /dev/null and /dev/zero are refused with the trainer's load error. A
# weights file (or a best-weights file) that no save could keep (a link to
# /dev/full, a FIFO no one reads, a directory, a name too long, a link that
# names itself or leads into a missing directory or one that refuses new
# files, a file in such a directory, which a save could only write in
# place) ends the run with "Failed to save weights: <path>" and a note that
# says why, before the first game (supervised_train, which writes devices
# and pipes in place, at its first save of one): the run writes nothing,
# and no run returns as if it had saved. A checkpoint of several networks
# that fails part-way (a file-size limit set while the run goes on, one
# network too large for it) leaves every network, best network and history
# line of the last whole checkpoint, as a run that stopped there writes
# them, and no temporary file.
TRAINERS = ("td_train", "td_train_tirvo", "td_train_multi", "td_train_gameplan", "td_train_gameplan_pair",
            "supervised_train")
TRAINER_RESUMES = ("a FIFO no one opens, the trainer in a daemon thread while the main thread runs on and exits",
                   "a FIFO no one opens, the trainer in a daemon thread while the main thread sleeps, under SIGINT",
                   "a FIFO no one opens, under SIGINT", "a FIFO that a thread of the program writes later",
                   "/dev/null", "/dev/zero")
TRAINER_SAVES = ("a link to /dev/full", "a FIFO no one reads", "a directory", "a name of 300 characters",
                 "a link that names itself", "a link into a missing directory",
                 "a link into a directory that refuses new files",
                 "a link to a file in a directory that refuses new files",
                 "a file in a directory that refuses new files")
# The trainers that write a best-weights file in these runs, and what their
# best-weights file is made (the weights files beside it are plain).
BEST_WRITERS = ("td_train_tirvo", "td_train_gameplan_pair")
BEST_SAVES = ("a link to /dev/full", "a name too long for it alone", "a link into a missing directory",
              "a link to a file in a directory that refuses new files")
# The trainers of several networks, whose checkpoints are sets of files.
SET_TRAINERS = ("td_train_multi", "td_train_gameplan", "td_train_gameplan_pair")
# Helpers of every program that runs a trainer (here and in the checkpoint
# programs below), included after the module is imported.
TRAINER_KIT = r'''
def snapshot(d):
    """What a directory holds: each name, with its bytes for a regular file and its target for a link."""
    out = {}
    for f in sorted(os.listdir(d)):
        p = os.path.join(d, f)
        out[f] = os.readlink(p) if os.path.islink(p) else open(p, "rb").read() if os.path.isfile(p) else "other"
    return out

def plays(n_rolls=3):
    """Ranked plays of the first n_rolls of five opening rolls: a benchmark for the attacking networks."""
    s = tc.ScenarioSet()
    for d1, d2 in ((3, 1), (6, 4), (5, 2), (2, 1), (6, 6))[:n_rolls]:
        moves = tc.possible_moves(START, d1, d2)
        s.add(START, d1, d2, [tc.flip_board(m) for m in moves], [0.01 * k for k in range(len(moves))])
    return s

def quiet(call):
    """call() with the trainers' lines going nowhere."""
    saved = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    try:
        return call()
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(null)
'''
# A short run of TRAINER (any of TRAINERS) into a directory, resumed or not,
# and how to judge it: shared by the programs that run trainers on files.
# Needs TRAINER set, the module imported and TRAINER_KIT.
TRAINER_RUNS = r'''
import errno, glob, shutil, stat
import numpy as np
SUPERVISED = TRAINER == "supervised_train"
GAMES = 20
BOARDS = np.array([START, AFTER] * 50, np.int32)
TARGETS = np.full((100, 5), 0.5, np.float32)

def train(models, resume="", model="run"):
    """A short run writing into directory `models` (name `model`), resumed from `resume` if given."""
    if SUPERVISED:
        return tc.supervised_train(BOARDS, TARGETS, weights_path=resume, n_hidden=4, n_inputs=196, epochs=3,
                                   print_interval=1000, save_path=os.path.join(models, model + ".weights"))
    run = dict(n_games=GAMES, benchmark_interval=10, seed=3, models_dir=models, model_name=model)
    if TRAINER == "td_train":
        return tc.td_train(n_hidden=4, resume_from=resume, **run)
    if TRAINER == "td_train_tirvo":
        return tc.td_train_tirvo(n_hidden=4, resume_from=resume, start_board=START, bench_boards=[START],
                                 bench_targets=[0.1], **run)
    if TRAINER == "td_train_multi":
        return tc.td_train_multi(n_hidden_contact=4, n_hidden_crashed=4, n_hidden_race=4, resume_contact=resume, **run)
    if TRAINER == "td_train_gameplan":
        return tc.td_train_gameplan(n_hidden_purerace=4, n_hidden_racing=4, n_hidden_attacking=4,
                                    n_hidden_priming=4, n_hidden_anchoring=4, resume_purerace=resume, **run)
    return tc.td_train_gameplan_pair(hidden_sizes=[4] * 17, resume_paths=[resume] if resume else [], **run)

# The network a resume file fills, and its name in the load error.
FIRST = {"td_train": "run.weights", "td_train_tirvo": "run.weights", "td_train_multi": "run_contact.weights",
         "td_train_gameplan": "run_purerace.weights", "td_train_gameplan_pair": "run_purerace.weights",
         "supervised_train": "run.weights"}[TRAINER]
LOAD_NAME = {"td_train_multi": "contact ", "td_train_gameplan": "purerace ",
             "td_train_gameplan_pair": "purerace "}.get(TRAINER, "")

def saved(models):
    """The weights files a run wrote (regular files only: the planted ones are not read)."""
    return {os.path.basename(f): open(f, "rb").read() for f in sorted(glob.glob(os.path.join(models, "*.weights*")))
            if stat.S_ISREG(os.lstat(f).st_mode)}

def summary(result):
    if SUPERVISED:
        return result["epochs_completed"] if "epochs_completed" in result else sorted(result)
    return result.games_played

def outcome(work):
    try:
        return "answered", work()
    except BaseException as e:
        return "raised", e

def refused(got, message, models):
    """The run raised RuntimeError(message) and returned nothing."""
    how, value = got
    if how == "answered":
        fault("the trainer returned", short(summary(value), 60), "instead of raising RuntimeError:", message,
              "(weights files written: %d)" % len(saved(models)))
    elif not isinstance(value, RuntimeError) or str(value) != message:
        fault("the trainer raised", described(value), "instead of RuntimeError:", message)
    elif not getattr(value, "__notes__", None):
        fault("the trainer's", described(value), "says nothing of why")

'''
TRAINER_PROGRAM = PRELUDE + r'''
TRAINER, FILE, WHAT = sys.argv[1], sys.argv[2], sys.argv[3]
MODE = "Python's handler"  # under SIGINT
''' + MODULE_PRELUDE + HANDLED + TRAINER_KIT + TRAINER_RUNS + r'''
def as_ordinary_user():
    """For a directory that refuses new files also to this program: as root it
    becomes an ordinary user, working in a directory of its own (returned, to
    be removed at the end)."""
    if os.geteuid() != 0:
        return None
    import tempfile
    home = tempfile.mkdtemp(prefix="tamrel_closed_")
    os.chmod(home, 0o755)
    os.chown(home, 65534, 65534)
    os.setgid(65534)
    os.setuid(65534)
    os.chdir(home)
    return home

# Each trainer of several networks with one network (not its first) too large
# for LIMIT_BYTES, so that a checkpoint fails part-way through its set.
LIMIT_BYTES = 8000
SETS = {"td_train_multi": dict(n_hidden_contact=4, n_hidden_crashed=4, n_hidden_race=30),
        "td_train_gameplan": dict(n_hidden_purerace=4, n_hidden_racing=4, n_hidden_attacking=30,
                                  n_hidden_priming=4, n_hidden_anchoring=4),
        "td_train_gameplan_pair": dict(hidden_sizes=[4] * 5 + [30] + [4] * 11)}
SET_INTERVAL = 10

def train_set(models, n_games):
    """A run of the trainer of several networks, into directory `models` (name "run")."""
    extra = dict(attacking_benchmark=plays()) if TRAINER == "td_train_gameplan" else {}
    return getattr(tc, TRAINER)(n_games=n_games, benchmark_interval=SET_INTERVAL, seed=3, models_dir=models,
                                model_name="run", **SETS[TRAINER], **extra)

def history_rows(models):
    """The game and score of each line of a run's history."""
    return [l.split(",")[:2] for l in open(os.path.join(models, "run.history.csv")).read().splitlines()[1:]]

os.mkdir("models")
if FILE == "resume":
    # A weights file of the first network's shape, as a run writes it.
    os.mkdir("source")
    if SUPERVISED:
        shutil.copy(P5[0], "source/" + FIRST)
    else:
        train("source")
    source = os.path.join("source", FIRST)
    if WHAT.startswith("a FIFO"):
        os.mkfifo("resume.fifo")
    if WHAT.startswith("a FIFO no one opens, the trainer in a daemon thread while the main thread sleeps"):
        threading.Thread(target=lambda: train("models", "resume.fifo"), daemon=True).start()
        interrupted_call(lambda: time.sleep(30))
        mark("end")
        sys.exit(0)
    if WHAT.startswith("a FIFO no one opens, the trainer in a daemon"):
        threading.Thread(target=lambda: train("models", "resume.fifo"), daemon=True).start()
        began = last = time.monotonic()
        gap = 0.0
        while time.monotonic() - began < 1.5:
            time.sleep(0.01)
            gap, last = max(gap, time.monotonic() - last), time.monotonic()
        if gap > 0.5:
            fault("the main thread stood still %.2f s while the trainer waited for its resume file" % gap)
        mark("exiting", now())
        sys.exit(3)
    if WHAT.startswith("a FIFO no one opens, under SIGINT"):
        interrupted_call(lambda: train("models", "resume.fifo"))
        mark("end")
        sys.exit(0)
    if WHAT.startswith("a FIFO that a thread"):
        os.mkdir("ref")
        shutil.copy(source, "resume.regular")
        train("ref", "resume.regular")
        data = open(source, "rb").read()

        def writer():
            time.sleep(0.3)
            with open("resume.fifo", "wb") as f:  # opens once the trainer opens it to read
                f.write(data)

        threading.Thread(target=writer, daemon=True).start()
        how, got = outcome(lambda: train("models", "resume.fifo"))
        if how == "raised":
            fault("the trainer raised", described(got), "reading a resume file that a thread wrote")
        else:
            same("the files of the run resumed from the FIFO", saved("models"), saved("ref"))
    else:
        got = outcome(lambda: train("models", WHAT))
        refused(got, "Failed to load " + LOAD_NAME + "weights: " + WHAT, "models")
elif FILE == "checkpoint":
    # The limit comes once the history shows two checkpoints, while the run
    # goes on; a later checkpoint fails at the large network.
    import resource
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    unlimited = resource.getrlimit(resource.RLIMIT_FSIZE)
    limited = threading.Event()

    def fill_disk():
        while not limited.is_set():
            try:
                lines = open(os.path.join("models", "run.history.csv")).read().count("\n")
            except OSError:
                lines = 0
            if lines >= 3:
                resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT_BYTES, unlimited[1]))
                limited.set()
            time.sleep(0.001)

    threading.Thread(target=fill_disk, daemon=True).start()
    how, got = outcome(lambda: train_set("models", 40 * SET_INTERVAL))
    limited.set()
    resource.setrlimit(resource.RLIMIT_FSIZE, unlimited)
    if how == "answered":
        fault("the trainer returned", short(summary(got), 60), "under a file-size limit of", LIMIT_BYTES, "bytes")
    elif not isinstance(got, RuntimeError) or not str(got).startswith("Failed to save weights: models/"):
        fault("the trainer raised", described(got), "instead of RuntimeError: Failed to save weights")
    else:
        same("the notes of " + str(got), getattr(got, "__notes__", []), [os.strerror(errno.EFBIG)])
        # The last checkpoint the history records, and the networks a run
        # that stopped there writes. A best set that failed left the best
        # files of the checkpoint before (its weights and history were
        # saved).
        rows = history_rows("models")
        last = int(rows[-1][0])
        os.mkdir("ref")
        train_set("ref", last)
        same("the history", rows, history_rows("ref"))
        best_from = "ref"
        if str(got).endswith(".best"):
            best_from = "ref_before"
            os.mkdir(best_from)
            train_set(best_from, last - SET_INTERVAL)
        kept, whole, best = snapshot("models"), snapshot("ref"), snapshot(best_from)
        left = [f for f in kept if f.endswith(".tmp")]
        if left:
            fault("temporary files left:", left)
        for f in sorted(set(kept) | set(whole) | set(best)):
            if f.endswith(".weights"):
                same(f + " (checkpoint %d)" % last, kept.get(f), whole.get(f))
            elif f.endswith(".best"):
                same(f, kept.get(f), best.get(f))
else:
    closed = "refuses new files" in WHAT
    home = as_ordinary_user() if closed else None
    if home:
        os.mkdir("models")
    os.mkdir("names")
    train("names")
    name = FIRST + (".best" if FILE == "best-weights" else "")
    if name not in os.listdir("names"):
        fault("harness: a run writes no", name, "but", sorted(os.listdir("names")))
    model = "run"
    if WHAT == "a name of 300 characters":
        model = "w" * 300
    elif WHAT == "a name too long for it alone":
        # The longest model name whose weights files all fit 255 characters.
        weights = [f for f in os.listdir("names") if f.endswith(".weights")]
        model = "w" * (255 - max(map(len, weights)) + len("run"))
    path = os.path.join("models", model + name[len("run"):])
    if WHAT == "a link to /dev/full":
        os.symlink("/dev/full", path)
    elif WHAT == "a FIFO no one reads":
        os.mkfifo(path)
    elif WHAT == "a directory":
        os.mkdir(path)
    elif WHAT == "a link that names itself":
        os.symlink(os.path.basename(path), path)
    elif WHAT == "a link into a missing directory":
        os.symlink(os.path.abspath(os.path.join("missing", name)), path)
    elif WHAT == "a link into a directory that refuses new files":
        os.mkdir("closed")
        os.symlink(os.path.abspath(os.path.join("closed", name)), path)
    elif WHAT == "a link to a file in a directory that refuses new files":
        os.mkdir("closed")
        shutil.copy(os.path.join("names", name), "closed")
        os.symlink(os.path.abspath(os.path.join("closed", name)), path)
    elif WHAT == "a file in a directory that refuses new files":
        train("models")  # the files of a run before
    if closed:
        os.chmod("closed" if os.path.isdir("closed") else "models", 0o555)
    planted = snapshot("models"), snapshot("closed") if os.path.isdir("closed") else {}
    refused(outcome(lambda: train("models", model=model)), "Failed to save weights: " + path, "models")
    # Refused before the first game (or at supervised_train's first save):
    # nothing written, nothing planted changed.
    same("what the run left", (snapshot("models"), snapshot("closed") if os.path.isdir("closed") else {}), planted)
    for d in ("closed", "models"):
        if os.path.isdir(d):
            os.chmod(d, 0o755)
    if home:
        shutil.rmtree(home, ignore_errors=True)
mark("end")
'''

# --------------------------------------------------------------------------
# 16. A resume read (a trainer's resume file, supervised_train's starting
# weights, a loader's file) from a source without end or of a terabyte:
# /dev/zero and a sparse file must be refused at their header (the load
# error, "not a weights file ...", or False) however large the network
# given, and a FIFO fed steadily with a whole file, 64 bytes every 20 ms
# (never idle for a slice of a wait), must raise on SIGINT on the main thread
# and let the process end when the main thread exits while a daemon thread
# reads, leaving no checkpoint behind.
RESUME_READERS = TRAINERS + ("NeuralNetwork.load_weights", "NNStrategy", "create_multipy_nn", "GamePlanStrategy",
                             "create_extended_from_tesauro", "BearoffDB.load")
RESUME_SOURCES = ("/dev/zero", "a sparse file of a terabyte", "a FIFO fed a whole file, 64 bytes every 20 ms")
# Writes the file argv[2] into the FIFO argv[1], 64 bytes every 20 ms, from
# the moment a reader opens it until the reader goes or the file ends.
RESUME_FEEDER = r"""
import errno, os, sys, time
path, source = sys.argv[1], sys.argv[2]
data = open(source, "rb").read()
deadline = time.monotonic() + 120
fd = None
while fd is None and time.monotonic() < deadline:
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    except OSError as e:
        if e.errno != errno.ENXIO:
            raise
        time.sleep(0.002)
sent = 0
if fd is not None:
    os.set_blocking(fd, True)
    try:
        while sent < len(data) and time.monotonic() < deadline:
            sent += os.write(fd, data[sent:sent + 64])
            time.sleep(0.02)
    except BrokenPipeError:
        pass
"""
# Every reader of the resume reads, as the module's call on a path: the
# network read has N hidden units (INPUTS inputs for the contact trainers),
# which the program sets before.
READER_CALLS = r"""
RUN = dict(n_games=0, models_dir="models", model_name="run")
BOARDS = np.array([START, AFTER] * 2, np.int32)
TARGETS = np.full((4, 5), 0.5, np.float32)
CALLS = {
    "td_train": lambda path: tc.td_train(n_hidden=N, resume_from=path, **RUN),
    "td_train_tirvo": lambda path: tc.td_train_tirvo(n_hidden=N, resume_from=path, start_board=START,
                                                     bench_boards=[], bench_targets=[], **RUN),
    "td_train_multi": lambda path: tc.td_train_multi(n_hidden_contact=N, n_hidden_crashed=4, n_hidden_race=4,
                                                     resume_contact=path, **RUN),
    "td_train_gameplan": lambda path: tc.td_train_gameplan(n_hidden_purerace=N, n_hidden_racing=4,
                                                           n_hidden_attacking=4, n_hidden_priming=4,
                                                           n_hidden_anchoring=4, resume_purerace=path, **RUN),
    "td_train_gameplan_pair": lambda path: tc.td_train_gameplan_pair(hidden_sizes=[N] + [4] * 16,
                                                                     resume_paths=[path], **RUN),
    "supervised_train": lambda path: tc.supervised_train(BOARDS, TARGETS, weights_path=path, n_hidden=N,
                                                         n_inputs=196, epochs=1,
                                                         save_path=os.path.join("models", "run.weights")),
    "NeuralNetwork.load_weights": lambda path: tc.NeuralNetwork(N, 196).load_weights(path),
    "NNStrategy": lambda path: tc.NNStrategy(path, N, 196),
    "create_multipy_nn": lambda path: tc.create_multipy_nn(path, N, 196, n_plies=1),
    "GamePlanStrategy": lambda path: tc.GamePlanStrategy(path, *P5[1:], N, *H5[1:]),
    "create_extended_from_tesauro": lambda path: tc.create_extended_from_tesauro(
        path, os.path.join("models", "run.weights"), N),
    "BearoffDB.load": lambda path: tc.BearoffDB().load(path),
}
"""
RESUME_PROGRAM = PRELUDE + r"""
READER, SOURCE, MODE = sys.argv[1], sys.argv[2], sys.argv[3]
FEEDER = """ + repr(RESUME_FEEDER) + r"""
""" + MODULE_PRELUDE + r"""
import subprocess
import numpy as np
os.mkdir("models")
# The network read: 2,000,000 hidden units where nothing is made before the
# read (1.6 GB of weights, had the header matched); 4 where the trainer
# draws all its networks first or the caller made the network; 80 (a feed
# of 20 s) from the FIFO. Its inputs, by reader.
STEADY = SOURCE.startswith("a FIFO")
DRAWS_FIRST = ("td_train_multi", "td_train_gameplan", "td_train_gameplan_pair", "NeuralNetwork.load_weights")
N = 80 if STEADY else 4 if READER in DRAWS_FIRST else 2000000
INPUTS = 244 if READER in ("td_train_tirvo", "td_train_multi") else 196
""" + READER_CALLS + r"""

if SOURCE == "/dev/zero":
    path = SOURCE
elif SOURCE.startswith("a sparse"):
    path = "sparse"
    with open(path, "wb") as f:
        try:
            f.truncate(1 << 40)
        except OSError as e:
            fault("harness: no sparse file of a terabyte here:", e)
else:
    path = "steady"
    if READER == "BearoffDB.load":
        source = BEAROFF_FILE
    else:
        source = "source.weights"
        assert tc.NeuralNetwork(N, INPUTS, 0.3, 1).save_weights(source)
    os.mkfifo(path)
    subprocess.Popen([sys.executable, "-c", FEEDER, path, source])
call = CALLS[READER]

def answered():
    try:
        got = call(path)
    except KeyboardInterrupt:
        raise
    except RuntimeError as e:
        # A source without a header must be refused for it, at once.
        notes = " ".join(getattr(e, "__notes__", []))
        if not STEADY and "not a weights file" not in notes:
            fault("refused", path, "with", described(e), notes, "instead of at its header")
        return "raised-RuntimeError"
    except Exception as e:
        return "raised-" + type(e).__name__
    if not STEADY and got is not False:
        fault("answered", short(got, 60), "from", SOURCE)
    return short(got, 40).replace(" ", "")
""" + ANSWER_UNDER_SIGINT_OR_EXIT

# --------------------------------------------------------------------------
# 17. A file on which another process holds a lease, read by every reader
# of the resume reads. The holder (a program the case starts) leases the
# file for writing, so that every other open conflicts, and keeps the lease
# until told: a read that waits for it must try again in pauses and ask the
# stop question between them, so that SIGINT raises on the main thread
# within a second and the main thread's exit ends the process promptly with
# nothing saved (an open that waited would sit in the system until the
# system broke the lease, after /proc/sys/fs/lease-break-time seconds, 45
# by default); and once the holder lets go, the read goes on at once as
# from any file.
LEASE_MODES = ("under SIGINT", "exit while a daemon thread reads", "the holder lets go")
# Leases the file argv[1] for writing, prints "leased" (or "no lease" and
# the reason), lets go at a line "release" on its standard input and ends
# when that input closes; the system's request to let go (SIGIO) is taken
# and ignored.
LEASE_HOLDER = r"""
import fcntl, os, signal, sys
signal.signal(signal.SIGIO, lambda *_: None)
try:
    fd = os.open(sys.argv[1], os.O_RDONLY)
    fcntl.fcntl(fd, 1024, fcntl.F_WRLCK)  # F_SETLEASE
except OSError as e:
    print("no lease", e, flush=True)
    sys.exit(0)
print("leased", flush=True)
for line in sys.stdin:
    if line.strip() == "release":
        fcntl.fcntl(fd, 1024, fcntl.F_UNLCK)
        print("released", flush=True)
"""
LEASE_PROGRAM = PRELUDE + r"""
READER, MODE = sys.argv[1], sys.argv[2]
HOLDER = """ + repr(LEASE_HOLDER) + r"""
RELEASE_WITHIN = 1.0  # seconds from the holder's release to the read's answer
""" + MODULE_PRELUDE + r"""
import shutil, subprocess
import numpy as np
os.mkdir("models")
N = 8
INPUTS = 244 if READER in ("td_train_tirvo", "td_train_multi") else 196
""" + READER_CALLS + r"""
path = "leased"
if READER == "BearoffDB.load":
    shutil.copyfile(BEAROFF_FILE, path)
else:
    assert tc.NeuralNetwork(N, INPUTS, 0.3, 1).save_weights(path)
# The holder ends with this program: its input closes.
holder = subprocess.Popen([sys.executable, "-c", HOLDER, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          text=True)
got_lease = holder.stdout.readline()
if got_lease != "leased\n":
    fault("harness: no lease on the file here:", got_lease.strip())
call = CALLS[READER]

def answered():
    # What the read answered, in a word (KeyboardInterrupt passes).
    try:
        got = call(path)
    except Exception as e:
        return "raised-" + type(e).__name__
    return short(got, 40).replace(" ", "")

if MODE == "released":
    released = []

    def let_go():
        time.sleep(0.5)  # the read waits for the lease by now
        released.append(time.monotonic())
        holder.stdin.write("release\n")
        holder.stdin.flush()

    threading.Thread(target=let_go, daemon=True).start()
    got = answered()
    at = time.monotonic()
    if not released:
        fault("the read answered", got, "before the holder let go")
    elif got == "False" or got.startswith("raised-"):
        fault("the read answered", got, "once the holder let go, where a plain file loads")
    elif at - released[0] > RELEASE_WITHIN:
        fault("the read answered %.2f s after the holder let go" % (at - released[0]))
    mark("end")
    sys.exit(0)
""" + ANSWER_UNDER_SIGINT_OR_EXIT

# --------------------------------------------------------------------------
# 18. A call in flight at the exit. A daemon thread makes one call of every
# kind, holding a lock of its own around it: short work without the lock (a
# database's generation; loads, a constructor and a factory reading a FIFO
# no one writes; saves to a pipe no one reads), waits for a rollout strategy
# in use (a setter, and the base form, which keeps the lock but for its
# wait's slices), long work (rollouts, a search, a batch, a game series, a
# supervised run, a TD run reading its resume file from a FIFO), and a
# rollout paused in its progress callable. Once the call is in flight the
# program exits: by sys.exit, at the end of its script, or by sys.exit in a
# SIGTERM handler, with buffered or unbuffered standard streams. The call
# must never return into its thread (no line after it, no `finally`), the
# exit handler that runs after the module's hook must find the thread alive
# after a join and the lock still held, each with a timeout, and the
# program must end promptly with its own status, without a crash.
IN_FLIGHT = ("BearoffDB.generate", "NeuralNetwork.load_weights from a FIFO no one writes",
             "BearoffDB.load from a FIFO no one writes", "the NNStrategy constructor reading a FIFO no one writes",
             "create_multipy_5nn reading a FIFO no one writes", "NeuralNetwork.save_weights to a pipe no one reads",
             "BearoffDB.save to a pipe no one reads", "RolloutStrategy.set_seed waiting for a strategy in use",
             "Strategy.evaluate_board waiting for a strategy in use", "a rollout on three threads",
             "a rollout on one thread paused in its progress callable", "a 6-ply cube decision on three threads",
             "batch_evaluate_positions with a 2-ply search", "a game series on two threads", "supervised_train",
             "td_train reading its resume file from a FIFO no one writes")
IN_FLIGHT_ENDINGS = {"sys.exit": 3, "the end of the script": 0, "sys.exit in a SIGTERM handler": 5}
# The end of a program that exits as ENDING (one of IN_FLIGHT_ENDINGS) says.
EXIT_BY_ENDING = r'''
mark("exiting", now())
if ENDING == "sys.exit":
    sys.exit(3)
if ENDING == "sys.exit in a SIGTERM handler":
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(5))
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(60)
# Otherwise the script ends here.
'''
IN_FLIGHT_PROGRAM = PRELUDE + r'''
import atexit
WHAT, ENDING = sys.argv[1], sys.argv[2]
LATE = []
atexit.register(lambda: [f() for f in LATE])  # before the import: runs after the module's hook
''' + MODULE_PRELUDE + r'''
import numpy as np

def run(fn, *args, **kwargs):
    return fn(*args, **kwargs)

def inside(ident):
    # Whether the thread stands in run's call (it let the lock go there);
    # False once it has ended.
    while True:
        frame = sys._current_frames().get(ident)
        if frame is None:
            return False
        if frame.f_code is run.__code__ and frame.f_lineno == run.__code__.co_firstlineno + 1:
            return True
        time.sleep(0.002)

os.mkfifo("fifo")
os.mkdir("models")
held = []
if "to a pipe no one reads" in WHAT:
    os.mkfifo("sink")
    held.append(os.open("sink", os.O_RDONLY | os.O_NONBLOCK))  # a reader that reads nothing
paused = threading.Event()
busy = tc.create_rollout_5nn(*P5, *H5, n_trials=72, truncation_depth=2, n_threads=1)

def pause(done, total):
    paused.set()
    threading.Event().wait()

if "waiting for a strategy in use" in WHAT:
    threading.Thread(target=busy.evaluate_board, args=(AFTER, START, pause), daemon=True).start()
    if not paused.wait(30):
        fault("harness: the holder never reported")
db = tc.BearoffDB()
assert db.load(BEAROFF_FILE)
# Each a function of the module with its arguments, made when asked.
CALLS = {
    "BearoffDB.generate": lambda: (tc.BearoffDB().generate,),
    "NeuralNetwork.load_weights from a FIFO no one writes": lambda: (tc.NeuralNetwork(4, 196).load_weights, "fifo"),
    "BearoffDB.load from a FIFO no one writes": lambda: (tc.BearoffDB().load, "fifo"),
    "the NNStrategy constructor reading a FIFO no one writes": lambda: (tc.NNStrategy, "fifo", 4, 196),
    "create_multipy_5nn reading a FIFO no one writes": lambda: (tc.create_multipy_5nn, "fifo", *P5[1:], *H5),
    "NeuralNetwork.save_weights to a pipe no one reads": lambda: (tc.NeuralNetwork(512, 196).save_weights, "sink"),
    "BearoffDB.save to a pipe no one reads": lambda: (db.save, "sink"),
    "RolloutStrategy.set_seed waiting for a strategy in use": lambda: (busy.set_seed, 7),
    "Strategy.evaluate_board waiting for a strategy in use": lambda: (tc.Strategy.evaluate_board, busy, AFTER, START),
    "a rollout on three threads": lambda: (tc.create_rollout_5nn(*P5, *H5, n_trials=36 * 10000, truncation_depth=0,
                                                                 n_threads=3).evaluate_board, AFTER, START),
    "a rollout on one thread paused in its progress callable": lambda: (busy.evaluate_board, AFTER, START, pause),
    "a 6-ply cube decision on three threads": lambda: (tc.cube_decision_nply, START, 1, CENTERED, 6, *P5, *H5),
    "batch_evaluate_positions with a 2-ply search": lambda: (
        tc.batch_evaluate_positions, [(START, 1, CENTERED)] * 20000, tc.create_multipy_5nn(*P5, *H5, n_plies=2)),
    "a game series on two threads": lambda: (tc.play_games_5nn_vs_self, *P5, *H5),
    "supervised_train": lambda: (tc.supervised_train, np.array([START] * 2000, np.int32),
                                 np.full((2000, 5), 0.5, np.float32)),
    "td_train reading its resume file from a FIFO no one writes": lambda: (tc.td_train,),
}
KWARGS = {
    "a 6-ply cube decision on three threads": dict(n_threads=3),
    "a game series on two threads": dict(n_games=10**7, n_threads=2),
    "supervised_train": dict(n_hidden=4, epochs=10**6, print_interval=10**6),
    "td_train reading its resume file from a FIFO no one writes":
        dict(n_games=10, n_hidden=4, resume_from="fifo", models_dir="models", model_name="run"),
}
CALL = CALLS[WHAT]()
lock = threading.Lock()

def thread():
    try:
        with lock:
            got = run(*CALL, **KWARGS.get(WHAT, {}))
        fault("the call returned into its thread after the exit began:", short(got, 60))
    except BaseException as e:
        fault("the call raised into its thread after the exit began:", described(e))
    finally:
        fault("the thread ran its finally block")

def late():
    t.join(0.2)
    if not t.is_alive():
        fault("the thread ended")
    if lock.acquire(timeout=0.2):
        fault("the lock the thread held around its call was let go")
    mark("end")

t = threading.Thread(target=thread, daemon=True)
t.start()
if not (paused.wait(30) if WHAT.endswith("paused in its progress callable") else inside(t.ident)):
    fault("harness: the call ended before the exit")
LATE.append(late)
''' + EXIT_BY_ENDING

# --------------------------------------------------------------------------
# The kit, run in fuzz_api.py's batch child after its PROCESS_KIT: starts a
# program, follows its lines as they come and judges its end.
EDGE_KIT = r'''
import queue
HANG_AFTER = max(10, LIMIT * 2 // 3)  # a program still running then is reported as hung
KILL_AFTER = 10      # seconds after a signal or an exit past which a program is killed
SIGINT_WITHIN = 1.0  # KeyboardInterrupt at most this long after SIGINT
EXIT_WITHIN = 3.0    # a process whose main thread exits ends within this
DEEP_EXIT_WITHIN = 1.5
# The outer call raises after its child in a progress callable has stopped and the callable has raised.
NESTED_WITHIN = 1.5

def launch(program, *args, cpus=None, unbuffered=None):
    """Starts the program in a directory of its own; unbuffered: True or
    False sets or clears PYTHONUNBUFFERED for it (None: as the kit runs)."""
    run_dir = os.path.abspath(tempfile.mkdtemp(prefix="edge", dir="."))
    env = dict(os.environ, FUZZ_FIXTURES=os.path.abspath("."))
    if cpus:
        env["FUZZ_CPUS"] = ",".join(str(c) for c in sorted(cpus))
    if unbuffered is not None:
        env.pop("PYTHONUNBUFFERED", None)
        if unbuffered:
            env["PYTHONUNBUFFERED"] = "1"
    err = open(os.path.join(run_dir, "stderr"), "w+")
    p = subprocess.Popen([sys.executable, "-c", program] + [str(a) for a in args], cwd=run_dir, env=env,
                         stdout=subprocess.PIPE, stderr=err, text=True)
    p.err, p.lines, p.eof, p.cond, p.run_dir = err, [], False, threading.Condition(), run_dir
    def follow():
        for line in p.stdout:
            with p.cond:
                p.lines.append((time.monotonic(), line.rstrip("\n")))
                p.cond.notify_all()
        with p.cond:
            p.eof = True
            p.cond.notify_all()
    p.reader = threading.Thread(target=follow, daemon=True)
    p.reader.start()
    return p

def wait_line(p, word, timeout):
    """The fields of the program's first line that starts with `word`, or None."""
    deadline = time.monotonic() + timeout
    with p.cond:
        while True:
            for _, line in p.lines:
                if line.split()[:1] == [word]:
                    return line.split()
            left = deadline - time.monotonic()
            if p.eof or left <= 0:
                return None
            p.cond.wait(left)

''' + CPU_STATE + r'''
def finish(p, within):
    """Whether p ended within `within` s (killed if not, with a note on its CPU use), and when it ended."""
    try:
        p.wait(timeout=within)
        return True, time.monotonic(), ""
    except subprocess.TimeoutExpired:
        note = cpu_state(p.pid)
        p.kill()
        p.wait()
        return False, time.monotonic(), note

def printed(p):
    p.reader.join(5)
    p.err.seek(0)
    err = p.err.read()
    return [l for _, l in p.lines], err, [s for s in CRASH_SIGNS if s in err]

def verdict(p, want_status, lines, err, signs):
    faults = [l for l in lines if l.startswith("fault:")]
    if p.returncode != want_status or signs:
        return "status " + str(p.returncode) + ", printed " + repr(lines[-6:]) + " " + err[-600:]
    if faults:
        return " | ".join(faults)
    return None

def judged(p, want_status=0, within=None):
    """A program that judges itself: prints 'fault: ...' lines and 'end' last."""
    ok, _, note = finish(p, within or HANG_AFTER)
    lines, err, signs = printed(p)
    if not ok:
        return "hung" + note + ", printed " + repr(lines[-6:]) + " " + err[-400:]
    bad = verdict(p, want_status, lines, err, signs)
    if bad:
        return bad
    if not lines or lines[-1] != "end":
        return "did not finish: printed " + repr(lines[-6:]) + " " + err[-400:]
    return None

def sigint_after_start(p, after):
    """SIGINT `after` s past the program's 'start', then its end: (fault or None, when the signal was sent,
    the lines it printed)."""
    if wait_line(p, "start", HANG_AFTER) is None:
        ok, _, note = finish(p, 0)
        lines, err, _ = printed(p)
        return "never started" + note + ": " + repr(lines[-4:]) + " " + err[-400:], None, lines
    time.sleep(after)
    sent = time.monotonic()
    p.send_signal(signal.SIGINT)
    ok, _, note = finish(p, KILL_AFTER)
    lines, err, signs = printed(p)
    if not ok:
        return ("still running " + str(KILL_AFTER) + " s after SIGINT" + note + ", printed " + repr(lines[-4:]),
                sent, lines)
    return verdict(p, 0, lines, err, signs), sent, lines

def interrupted(p, within=SIGINT_WITHIN):
    """SIGINT half a second after the program's start: KeyboardInterrupt within `within` s."""
    bad, sent, lines = sigint_after_start(p, 0.5)
    if bad:
        return bad
    answered = [l.split() for l in lines if l.startswith("answered")]
    caught = [l.split() for l in lines if l.startswith("KeyboardInterrupt")]
    if answered and float(answered[0][1]) < sent:
        # The call did not wait at all: it must not have reported success.
        if answered[0][2] in ("True",) or answered[0][2].startswith("<tamrel_core"):
            return "answered " + answered[0][2] + " at once from a stalled pipe"
        if answered[0][2] == "search-ended":
            return "harness: the search ended before the signal"
        return None
    if not caught:
        return "no KeyboardInterrupt after SIGINT: printed " + repr(lines[-4:])
    late = float(caught[0][1]) - sent
    if late > within:
        how = " (the call had answered %s)" % answered[0][2] if answered else ""
        return "KeyboardInterrupt %.2f s after SIGINT" % late + loaded() + how
    return None

def raised_on_sigint(p, want, after=0.5, within=SIGINT_WITHIN):
    """SIGINT `after` s past the program's 'start': its call raises `want` (the name of the exception's type)
    within `within` s of the signal, and the program ends with status 0."""
    bad, sent, lines = sigint_after_start(p, after)
    if bad:
        return bad
    raised = [l.split(None, 3) for l in lines if l.startswith("raised ")]
    answered = [l.split() for l in lines if l.startswith("answered ")]
    if answered:
        at = float(answered[0][1])
        if at < sent:
            return "harness: the call answered before the signal"
        return "the call answered %.2f s after SIGINT instead of raising" % (at - sent) + loaded()
    if not raised:
        return "the call neither answered nor raised: printed " + repr(lines[-4:])
    at, name, what = float(raised[0][1]), raised[0][2], " ".join(raised[0][2:])
    if at < sent:
        return "harness: the call raised before the signal: " + what
    if name != want:
        return "raised " + what + " instead of " + want
    if at - sent > within:
        return "%s %.2f s after SIGINT" % (want, at - sent) + loaded()
    return None

def exits(p, want_status, within):
    """The program's main thread exits: the process ends within `within` s with its own status."""
    line = wait_line(p, "exiting", HANG_AFTER)
    if line is None:
        ok, _, note = finish(p, 0)
        lines, err, _ = printed(p)
        return "never reached its exit" + note + ": " + repr(lines[-4:]) + " " + err[-400:]
    ok, ended_at, note = finish(p, KILL_AFTER)
    lines, err, signs = printed(p)
    if not ok:
        return "still running " + str(KILL_AFTER) + " s after the main thread's exit" + note + ", printed " + \
               repr(lines[-4:])
    bad = verdict(p, want_status, lines, err, signs)
    if bad:
        return bad
    late = ended_at - float(line[1])
    if late > within:
        return "ended %.2f s after the main thread's exit" % late + loaded()
    return None

def ended(p):
    """The program's last line is "end" (its exit handler after the module's ran to its end)."""
    lines = [l for _, l in p.lines]
    return None if lines[-1:] == ["end"] else "did not finish: printed " + repr(lines[-6:])

def nothing_saved(p):
    """The program's run saved nothing in its models directory (a run that
    went on after its resume read made checkpoint 0 there)."""
    saved = sorted(os.listdir(os.path.join(p.run_dir, "models")))
    return "saved " + repr(saved) + " after the exit" if saved else None

def loaded():
    # Timings mean little on a machine busier than its CPUs: say how busy it was.
    return " (load average %.1f on %d CPUs)" % (os.getloadavg()[0], os.cpu_count())

def cpus(n):
    """The first n CPUs of this process's own mask (fewer if it has fewer)."""
    return set(sorted(os.sched_getaffinity(0))[:n])

def said_wait(p, record, within):
    """The program's run said what it waits for (the record at `record`) at
    most `within` s past the program's 'start', and not at once."""
    want = "Waiting for another process's switch of these files (its record is %s)" % record
    with p.cond:
        lines = list(p.lines)
    start = [t for t, l in lines if l.startswith("start ")]
    said = [t for t, l in lines if l == want]
    if not start or not said:
        return "never said: " + want + "; printed " + repr([l for _, l in lines][-6:])
    if not 1.0 <= said[0] - start[0] <= within:
        return "said what it waits for %.1f s after its start" % (said[0] - start[0])
    return None

def check(bad):
    assert not bad, bad
'''


# --------------------------------------------------------------------------
# 19. A checkpoint's files. A run of a trainer of several networks
# with a checkpoint after every game, killed (SIGKILL) at a random moment
# (from its start, through the check before its first game, or once its
# first checkpoint is saved); the next start, a run resumed from its
# networks or a fresh run to its names that stops at a resume file it
# cannot load, settles what it left: every network and best network is the
# checkpoint the history names last, as a run of that many games leaves
# them, and no temporary file of the run (nor its record) is left; a fresh
# run to the same names then starts cleanly. A rename the system refuses
# (another user's file in a directory with the sticky bit to a root that
# dropped CAP_FOWNER, an immutable or append-only file, an append-only
# directory, a file mounted on its own): refused before the first game,
# with the reason in a note, nothing written, and the run goes through once
# the refusal is lifted. Two files of one run at one file (a symbolic or a
# hard link between two weights files, a best file and its weights file,
# the history and a weights file, or a link between two names not yet
# taken): refused before the first game, the other name in the note.
# supervised_train's save path a pipe (or its best twin): the program
# reading it gets one network and loads it, the run's last (or best); a
# socket: refused before the first epoch; /dev/null: the run goes on. A
# check cut short (the process killed as its check's first file appears):
# no file at a weights name, and the next start leaves none of the check's
# files.
SWITCH_ROUNDS = 6  # cases per trainer
SWITCH_KILLS = 25  # kills per case: 450 in all
TD_TRAINERS = tuple(t for t in TRAINERS if t != "supervised_train")
REFUSED_RENAMES = ("another user's file in a sticky directory, CAP_FOWNER dropped", "an immutable file",
                   "an append-only file", "an append-only directory", "a file mounted on its own")
# Per trainer: the name kept and the name made a link to it, by what the
# link joins (the linked name comes later in the run's order).
RUN_LINKS = {
    "two weights files": {"td_train_multi": ("run_contact.weights", "run_race.weights"),
                          "td_train_gameplan": ("run_attacking.weights", "run_priming.weights"),
                          "td_train_gameplan_pair": ("run_purerace.weights", "run_prim_anch.weights")},
    "a best file and its weights file": {"td_train_tirvo": ("run.weights", "run.weights.best"),
                                         "td_train_gameplan_pair": ("run_purerace.weights",
                                                                    "run_purerace.weights.best")},
    "the history and a weights file": {t: (n, "run.history.csv") for t, n in (
        ("td_train", "run.weights"), ("td_train_tirvo", "run.weights"), ("td_train_multi", "run_race.weights"),
        ("td_train_gameplan", "run_anchoring.weights"), ("td_train_gameplan_pair", "run_purerace.weights"))},
}
LINK_KINDS = ("a symbolic link", "a hard link", "a link to a name not yet taken")
SUPERVISED_TARGETS = ("a pipe a program reads", "a best twin that is a pipe a program reads", "a socket",
                      "a best twin that is a socket", "/dev/null")
CHECK_KILLS = 20

SWITCH_SOURCE = r"""
import os, sys
import tamrel_core as tc
PLANS = ["purerace", "racing", "attacking", "priming", "anchoring"]
PAIRS = list(tc.game_plan_pair_names())
START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
SETS = {"td_train": (dict(n_hidden=2), [""]),
        "td_train_tirvo": (dict(n_hidden=2, start_board=START, bench_boards=[START], bench_targets=[0.1]), [""]),
        "td_train_multi": (dict(n_hidden_contact=2, n_hidden_crashed=2, n_hidden_race=2),
                           ["_contact", "_crashed", "_race"]),
        "td_train_gameplan": ({"n_hidden_" + p: 2 for p in PLANS}, ["_" + p for p in PLANS]),
        "td_train_gameplan_pair": (dict(hidden_sizes=[2] * 17), ["_" + p for p in PAIRS])}

def resume_args(name, paths):
    if name in ("td_train", "td_train_tirvo"):
        return dict(resume_from=paths[0])
    if name == "td_train_multi":
        return {"resume_" + n: p for n, p in zip(("contact", "crashed", "race"), paths)}
    if name == "td_train_gameplan":
        return {"resume_" + n: p for n, p in zip(PLANS, paths)}
    return dict(resume_paths=paths)

def train(name, models, n_games, model="run", interval=1, resume_from=None, resume_paths=None):
    kwargs, endings = SETS[name]
    paths = resume_paths or ([os.path.join(models, resume_from + e + ".weights") for e in endings]
                             if resume_from else None)
    extra = resume_args(name, paths) if paths else {}
    # Seed 5: the games of these networks all end (a seed whose games
    # loop past the move cap would end a long run by itself).
    return getattr(tc, name)(n_games=n_games, benchmark_interval=interval, seed=5, models_dir=str(models),
                             model_name=model, **kwargs, **extra)
"""

SWITCH_PRELUDE = PRELUDE + SWITCH_SOURCE + TRAINER_KIT + r'''
import random, shutil, subprocess
ENV = dict(os.environ)

def history_games(models, model="run"):
    lines = open(os.path.join(models, model + ".history.csv")).read().splitlines()[1:]
    return [int(l.split(",")[0]) for l in lines]

def leftovers(d):
    return sorted(f for f in os.listdir(d) if f.endswith(".tmp") or f.endswith(".switch"))

REFS = {}
def reference(name, n):
    """The weights files a run of n games leaves (checkpoints do not change training)."""
    if (name, n) not in REFS:
        d = os.path.abspath("ref_%s_%d" % (name, n))
        os.mkdir(d)
        quiet(lambda: train(name, d, n, interval=max(n, 1)))
        REFS[name, n] = {f: open(os.path.join(d, f), "rb").read() for f in os.listdir(d) if ".weights" in f}
    return REFS[name, n]

def start_afresh(name, k, d, what):
    """A fresh run to a killed run's names (called `what`): it must start
    cleanly and leave nothing of the killed run's; then d goes."""
    try:
        quiet(lambda: train(name, d, 0))
    except RuntimeError as e:
        fault("kill %d: %s raised" % (k, what), described(e), getattr(e, "__notes__", None))
    if leftovers(d):
        fault("kill %d: left after %s:" % (k, what), leftovers(d))
    shutil.rmtree(d, ignore_errors=True)

def one_checkpoint(name, d, start):
    """Settles a killed run's directory d with the next start of kind `start`
    ("resumed": a run resumed from its networks; "fresh": a run to its names
    that stops at a resume file it cannot load), then what is wrong with it,
    or None."""
    resumed = False
    try:
        if start == "resumed":
            quiet(lambda: train(name, d, 0, model="next", resume_from="run"))
            resumed = True
        else:
            quiet(lambda: train(name, d, 0, resume_paths=[os.path.join(d, "never.weights")] * 17))
            return "the fresh run resumed from a missing file returned"
    except RuntimeError as e:
        notes = getattr(e, "__notes__", None)
        if not str(e).startswith("Failed to load") or notes != ["no such file"]:
            return "the next start raised %r %r" % (e, notes)
    left = leftovers(d)
    if left:
        return "left after the next start: %r" % left
    run = sorted(f for f in os.listdir(d) if f.startswith("run"))
    if not os.path.exists(os.path.join(d, "run.history.csv")):
        return ("networks with no history: %r" % run) if run else None
    games = history_games(d)
    if games != list(range(len(games))):
        return "the history names checkpoints %r" % games
    ref, best = reference(name, games[-1]), reference(name, 1)
    missing = [f for f in ref if f.endswith(".weights") and f not in run]
    if missing:
        return "networks missing beside the history: %r" % missing
    for f in run:
        data = open(os.path.join(d, f), "rb").read()
        if f.endswith(".weights") and data != ref[f]:
            return "%s is not checkpoint %d's network (the history's last)" % (f, games[-1])
        if f.endswith(".best") and data != best.get(f):
            return "%s is not checkpoint 1's network" % f
    if start == "resumed" and not resumed:
        return "no network to resume beside a history"
    return None
'''

# A run of many games (or sys.argv[3]) with a checkpoint every game, in a program of its own
# (sys.argv[1] the trainer, sys.argv[2] its directory).
LONG_RUN = SWITCH_SOURCE + "\ntrain(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 10**6)\n"

KILL_PROGRAM = SWITCH_PRELUDE + r'''
NAME, ROUND, KILLS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
CHILD = LONG_RUN_TEXT
rng = random.Random(1000 * ROUND + len(NAME))
for k in range(KILLS):
    d = os.path.abspath("run_%d" % k)
    os.mkdir(d)
    p = subprocess.Popen([sys.executable, "-c", CHILD, NAME, d], env=ENV, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    try:
        if k % 4 == 0:
            time.sleep(rng.uniform(0.05, 0.5))
        else:
            deadline = time.monotonic() + 20
            while not os.path.exists(os.path.join(d, "run.history.csv")) and p.poll() is None \
                    and time.monotonic() < deadline:
                time.sleep(0.001)
            time.sleep(rng.uniform(0, 0.08))
    finally:
        p.kill()
        err = p.communicate()[1].decode(errors="replace")
    if p.returncode != -signal.SIGKILL:
        fault("kill %d: the run ended with status %s before the kill: %s" %
              (k, p.returncode, short(err[-600:].replace("\n", " | "), 600)))
        continue
    bad = one_checkpoint(NAME, d, "resumed" if k % 2 == 0 else "fresh")
    if bad:
        fault("kill %d:" % k, bad)
    start_afresh(NAME, k, d, "a fresh run to the same names")
mark("end")
'''.replace("LONG_RUN_TEXT", repr(LONG_RUN))

# A run of 3 games (sys.argv[1] the trainer, sys.argv[2] its directory) in
# a program of its own, which prints "returned" or the error and its notes.
RUN_AND_SAY = SWITCH_SOURCE + r"""
try:
    train(sys.argv[1], sys.argv[2], 3)
    print("returned")
except RuntimeError as e:
    print(e, getattr(e, "__notes__", []))
"""

REFUSED_PROGRAM = SWITCH_PRELUDE + r'''
NAME, WHAT = sys.argv[1], sys.argv[2]
RUN = RUN_AND_SAY_TEXT
def chattr(flags, path):
    return subprocess.run(["chattr", flags, path], capture_output=True).returncode == 0

if os.geteuid() != 0:
    mark("skipped: setting these needs root")
    mark("end")
    sys.exit(0)
d = os.path.abspath("models")
os.mkdir(d)
quiet(lambda: train(NAME, d, 3))
# The last weights file in the run's order: the renames before it would
# have gone through.
weights = [f for f in os.listdir(d) if f.endswith(".weights")]
order = ["run" + e + ".weights" for e in SETS[NAME][1]]
target = os.path.join(d, [f for f in order if f in weights][-1])
command = [sys.executable, "-c", RUN, NAME, d]
lift = None
if WHAT.startswith("another user's file"):
    os.chown(target, 65534, 65534)
    os.chown(d, 1, 1)
    os.chmod(d, 0o1777)
    command = ["setpriv", "--inh-caps=-fowner", "--bounding-set=-fowner"] + command
    note = "it belongs to another user in %s, a directory with the sticky bit, where only its owner may replace it" % d
elif WHAT in ("an immutable file", "an append-only file"):
    flag = "+i" if WHAT == "an immutable file" else "+a"
    if not chattr(flag, target):
        fault("harness: chattr %s failed on this file system" % flag)
    note = "it is %s, so a rename cannot replace it" % WHAT.split()[1]
    lift = lambda: chattr(flag.replace("+", "-"), target)
elif WHAT == "an append-only directory":
    if not chattr("+a", d):
        fault("harness: chattr +a failed on this file system")
    target = os.path.join(d, order[0])
    note = "its directory %s is append-only, so no file in it can be replaced" % d
    lift = lambda: chattr("-a", d)
else:
    source = os.path.abspath("elsewhere.weights")
    shutil.copy(target, source)
    command = ["unshare", "-m", "--propagation", "private", "sh", "-c",
               'mount --bind "$0" "$1" && shift && exec "$@"', source, target] + command
    note = "it is a mount point, which a rename cannot replace"
before = snapshot(d)
done = subprocess.run(command, env=ENV, capture_output=True, text=True, timeout=120)
said = done.stdout.strip().splitlines()[-1:] or [done.stderr[-300:]]
same("what the run said", said[0], "Failed to save weights: %s %r" % (target, [note]))
same("the files after the refused run", snapshot(d), before)
same("left after it", leftovers(d), [])
if lift:
    lift()
    done = subprocess.run([sys.executable, "-c", RUN, NAME, d], env=ENV, capture_output=True, text=True, timeout=120)
    same("the run once the refusal is lifted", done.stdout.strip().splitlines()[-1:], ["returned"])
    same("left after it", leftovers(d), [])
mark("end")
'''.replace("RUN_AND_SAY_TEXT", repr(RUN_AND_SAY))

LINKS_PROGRAM = SWITCH_PRELUDE + r'''
NAME, JOINS, KIND = sys.argv[1], sys.argv[2], sys.argv[3]
kept, linked = json.loads(sys.argv[4])
d = os.path.abspath("models")
os.mkdir(d)
if KIND == "a link to a name not yet taken":
    os.symlink(kept, os.path.join(d, linked))
else:
    quiet(lambda: train(NAME, d, 3))
    os.remove(os.path.join(d, linked))
    if KIND == "a symbolic link":
        os.symlink(kept, os.path.join(d, linked))
    else:
        os.link(os.path.join(d, kept), os.path.join(d, linked))

before = snapshot(d)
try:
    quiet(lambda: train(NAME, d, 3))
    fault("the run returned with", linked, "and", kept, "at one file")
except RuntimeError as e:
    what = "history" if linked.endswith(".csv") else "weights"
    same("the error", (str(e), getattr(e, "__notes__", None)),
         ("Failed to save %s: %s" % (what, os.path.join(d, linked)),
          ["it is the same file as %s" % os.path.join(d, kept)]))
same("the files after the refused run", snapshot(d), before)
mark("end")
'''

SUPERVISED_PROGRAM = PRELUDE + MODULE_PRELUDE + TRAINER_KIT + r'''
import socket
import numpy as np
WHAT = sys.argv[1]
B = np.array([START, AFTER] * 20, np.int32)
T = np.full((40, 5), 0.5, np.float32)
T[::2, 0] = 0.7
# A step size at which the score improves twice (epochs 0 and 2): two best
# networks, of which the pipe must get the second only.
ARGS = dict(n_hidden=3, epochs=12, print_interval=4, alpha=0.1, benchmark_scenarios=plays(5))

def run(save):
    return quiet(lambda: tc.supervised_train(B, T, save_path=save, **ARGS))

os.mkdir("regular")
run(os.path.abspath("regular/w"))
best = "best twin" in WHAT
name = "w.best" if best else "w"
path = os.path.abspath(name)
if "pipe" in WHAT:
    os.mkfifo(path)
    got = []

    def reader():  # a program that reads the pipe to its end, then loads what it read
        with open(path, "rb") as f:
            got.append(f.read())

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    run(os.path.abspath("w"))
    t.join(30)
    want = open(os.path.join("regular", name), "rb").read()
    if not got:
        fault("the reader of the pipe got nothing")
    else:
        open("read.weights", "wb").write(got[0])
        same("the bytes the reader of the pipe got", len(got[0]), len(want))
        same("the network the reader got is the run's " + ("best" if best else "last"), got[0] == want, True)
        same("the reader loads it", tc.NeuralNetwork(3, 196).load_weights("read.weights"), True)
elif "socket" in WHAT:
    s = socket.socket(socket.AF_UNIX)
    s.bind(path)
    try:
        run(os.path.abspath("w"))
        fault("the run returned with a socket as", path)
    except RuntimeError as e:
        same("the error", (str(e), getattr(e, "__notes__", None)),
             ("Failed to save weights: " + path, ["it is a socket"]))
else:
    # No benchmark: its best twin would be /dev/null.best, a new file in
    # /dev (where root may make one).
    quiet(lambda: tc.supervised_train(B, T, save_path=os.devnull,
                                      **{k: v for k, v in ARGS.items() if k != "benchmark_scenarios"}))
mark("end")
'''

CHECK_PROGRAM = SWITCH_PRELUDE + r'''
NAME, KILLS = sys.argv[1], int(sys.argv[2])
# The run kills itself as soon as one of its check's files appears: a
# thread lists the directory while the trainer (which lets the interpreter
# lock go) makes and removes them, then spins a random while first.
CHILD = SWITCH_SOURCE_TEXT + """
import signal, threading
def watch(d, spin):
    while True:
        if any(n.endswith(".tmp") or n.endswith(".switch") for n in os.listdir(d)):
            for _ in range(spin):
                pass
            os.kill(os.getpid(), signal.SIGKILL)
threading.Thread(target=watch, args=(sys.argv[2], int(sys.argv[3])), daemon=True).start()
train(sys.argv[1], sys.argv[2], 2)
"""
rng = random.Random(len(NAME))
for k in range(KILLS):
    d = os.path.abspath("run_%d" % k)
    # A run whose watcher saw none of its check's files in time (the record
    # appears only once written) ends by itself: tried again, afresh.
    for attempt in range(3):
        shutil.rmtree(d, ignore_errors=True)
        os.mkdir(d)
        p = subprocess.run([sys.executable, "-c", CHILD, NAME, d, str(rng.randrange(0, 3000))], env=ENV,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        if p.returncode != 0:
            break
    if p.returncode != -signal.SIGKILL:
        fault("kill %d: the run was not killed (status %s)" % (k, p.returncode),
              short(p.stderr.decode(errors="replace")[-600:].replace("\n", " | "), 600))
        continue
    if not os.path.exists(os.path.join(d, "run.history.csv")):
        for f in os.listdir(d):
            if f.endswith(".weights") or f.endswith(".best"):
                fault("kill %d: %s left at a weights name (%d bytes) by a check cut short" %
                      (k, f, os.path.getsize(os.path.join(d, f))))
    start_afresh(NAME, k, d, "the next start")
mark("end")
'''.replace("SWITCH_SOURCE_TEXT", repr(SWITCH_SOURCE))


# --------------------------------------------------------------------------
# 20. Other users and damage. Links in a directory every user may write to:
# another user's link there, in a directory with the sticky bit, at a run's
# weights, best-weights or history file, or its resume file, or leading to
# the directory those lie in, is refused before the first game (or the
# save) with a note naming the link and its owner, and the file it leads to
# stays as it was; the run's own link, the directory owner's and another
# user's in a directory without the sticky bit are followed, as the kernel
# follows them (fs.protected_symlinks). A switch record is its owner's alone
# under any umask; a start waiting on a record another process holds says
# what it waits for after a few seconds, raises on Ctrl-C, lets the process
# exit and goes on once the holder lets go; another user's record is
# refused at once. A damaged record (emptied, cut, a wrong digit of its end
# line) over a switch whose temporary files are there (with renames made,
# or none) is refused in words naming them, nothing touched; over a switch
# with no temporary file left it is removed and the run goes on from one
# checkpoint. A history that cannot be written (a FIFO no one reads, a link
# to /dev/full, a directory, a link into a full file system) fails the
# checkpoint with "Failed to save history: <path>" and the system's reason,
# nothing switched. A run resuming from a live run's networks, its reads
# widened (its first line after them stalls on a full pipe while the live
# run switches twice), starts from one checkpoint's networks. Root of a
# user namespace is refused another user's file in a sticky directory
# before the first game.

# Another user (who plants links and holds files) and the shared directory's
# owner (neither the run's user nor that one); helpers of the programs
# below, after TRAINER_KIT.
OTHERS_KIT = r'''
import atexit, pwd, tempfile
NOBODY = 65534
OWNER = 1

def user_words(uid):
    try:
        return "%s (%d)" % (pwd.getpwuid(uid).pw_name, uid)
    except KeyError:
        return str(uid)

def link_words(link):
    """The note that refuses a link in a sticky directory every user may write to."""
    return ("it passes through the link %s of user %s in %s, a directory every user may write to with the sticky "
            "bit, where only the links of its owner or of the user who follows them are followed"
            % (link, user_words(os.lstat(link).st_uid), os.path.dirname(link)))

def needs_root():
    if os.geteuid() != 0:
        mark("skipped: giving files to another user needs root")
        mark("end")
        sys.exit(0)

# A command's start to run it as an ordinary user when this program is root
# (root may create files in, and list, any directory).
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] if os.geteuid() == 0 else []

def reachable_directory(mode):
    """A directory other users may reach (the kit's own may not be entered), removed at the end."""
    d = tempfile.mkdtemp(prefix="tamrel_others_")
    atexit.register(shutil.rmtree, d, True)
    os.chmod(d, mode)
    return d
'''

LINK_PLACES = ("its weights file", "its best-weights file", "its history", "its resume file")
LINK_OWNERS = ("another user's link in a sticky directory",
               "another user's link to the directory the file is in, in a sticky directory",
               "the run's own link in a sticky directory", "the directory owner's link in a sticky directory",
               "another user's link in a directory without the sticky bit")
LINK_PROGRAM = PRELUDE + r'''
TRAINER, PLACE, WHOSE = sys.argv[1], sys.argv[2], sys.argv[3]
''' + MODULE_PRELUDE + TRAINER_KIT + TRAINER_RUNS + OTHERS_KIT + r'''
needs_root()
REFUSED = WHOSE.startswith("another user's") and "without the sticky bit" not in WHOSE
TO_DIRECTORY = "to the directory" in WHOSE
UID = {"the run's own": os.geteuid(), "the directory owner's": OWNER}.get(WHOSE.split(" link")[0], NOBODY)
shared = os.path.abspath("shared")
os.mkdir(shared)
os.chown(shared, OWNER, OWNER)
os.chmod(shared, 0o777 if "without the sticky bit" in WHOSE else 0o1777)
home = os.path.abspath("home")  # the run's user's own files, where the links lead
os.mkdir(home)

def plant(link, to):
    os.symlink(to, link)
    os.lchown(link, UID, UID)
    return link

def judged_refusal(got, message, link, models="models"):
    refused(got, message, models)
    if got[0] == "raised":
        same("the notes of " + message, getattr(got[1], "__notes__", None), [link_words(link)])

for d in ("models", "ref", "source"):
    os.mkdir(d)
if PLACE == "its resume file":
    train("source")
    shutil.copy(os.path.join("source", FIRST), home)
    train("ref", os.path.join(home, FIRST))
    if TO_DIRECTORY:
        link = plant(os.path.join(shared, "m"), home)
        resume = os.path.join(link, FIRST)
    else:
        link = resume = plant(os.path.join(shared, FIRST), os.path.join(home, FIRST))
    before = snapshot(home)
    got = outcome(lambda: train("models", resume))
    if REFUSED:
        judged_refusal(got, "Failed to load " + LOAD_NAME + "weights: " + resume, link)
        same("what the refused run wrote", os.listdir("models"), [])
    elif got[0] == "raised":
        fault("the run resumed through", WHOSE, "raised", described(got[1]), getattr(got[1], "__notes__", None))
    else:
        same("the files of the run resumed through the link", saved("models"), saved("ref"))
    same("the files the link leads to", snapshot(home), before)
else:
    name = {"its weights file": FIRST, "its best-weights file": FIRST + ".best",
            "its history": "run.history.csv"}[PLACE]
    train("ref")
    if name not in os.listdir("ref"):
        fault("harness: a run writes no", name, "but", sorted(os.listdir("ref")))
    victim = os.path.join(home, name)
    open(victim, "wb").write(b"my notes")
    if TO_DIRECTORY:
        link = models = plant(os.path.join(shared, "m"), home)
    else:
        link, models = plant(os.path.join(shared, name), victim), shared
    before = snapshot(home), snapshot(shared)
    got = outcome(lambda: train(models))
    if REFUSED:
        what = "history" if name.endswith(".csv") else "weights"
        judged_refusal(got, "Failed to save %s: %s" % (what, os.path.join(models, name)), link, models)
        same("what the refused run left", (snapshot(home), snapshot(shared)), before)
    elif got[0] == "raised":
        fault("the run saving through", WHOSE, "raised", described(got[1]), getattr(got[1], "__notes__", None))
    else:
        same("the link after the run", os.path.islink(link), True)
        written, want = open(victim, "rb").read(), open(os.path.join("ref", name), "rb").read()
        if name.endswith(".csv"):  # its games (the times differ)
            written, want = [[l.split(b",")[0] for l in x.splitlines()] for x in (written, want)]
        same(name + " written through the link", written, want)
mark("end")
'''

# A run killed in its check or its first switch in a sticky directory
# every user may write to: another user then plants links (to files of the
# run's user) at the names of its record's targets not yet made, and files
# of their own at its temporary names not yet made. The next start may
# settle or refuse the switch, in words, but the files the links lead to
# and another user's files stay as they were.
TARGET_KILLS = 12
TARGETS_PROGRAM = SWITCH_PRELUDE + OTHERS_KIT + "TARGET_KILLS = %d\n" % TARGET_KILLS + r'''
import re
NAME = sys.argv[1]
needs_root()
CHILD = LONG_RUN_TEXT
# A record's entry: its target's name in the record's directory and its
# temporary file's form and characters.
ENTRY = re.compile(r"^[01] \d+ \d+ r\d+:(\S+) ([ls])8:([a-z0-9]{8})$")
home = os.path.abspath("home")
os.mkdir(home)
rng = random.Random(len(NAME))
planted = {"links": 0, "files": 0}  # kills followed by each
for k in range(TARGET_KILLS):
    d = os.path.abspath("shared_%d" % k)
    os.mkdir(d)
    os.chown(d, OWNER, OWNER)
    os.chmod(d, 0o1777)
    # Killed from here (td_train keeps the interpreter lock: no thread of
    # its own could) a random while after its record appears.
    p = subprocess.Popen([sys.executable, "-c", CHILD, NAME, d, "2"], env=ENV, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    while not os.path.exists(os.path.join(d, "run.switch")) and p.poll() is None:
        pass
    for _ in range(rng.randrange(0, 3000)):
        pass
    p.kill()
    err = p.communicate()[1]
    if p.returncode != -signal.SIGKILL:
        fault("kill %d: the run was not killed (status %s)" % (k, p.returncode),
              short(err.decode(errors="replace")[-600:].replace("\n", " | "), 600))
        continue
    record = os.path.join(d, "run.switch")
    lines = open(record, "rb").read().decode(errors="replace").splitlines() if os.path.exists(record) else []
    theirs, linked = {}, False
    for m in filter(None, map(ENTRY.match, lines)):
        target, form, chars = m.groups()
        link = os.path.join(d, target)
        temporary = os.path.join(d, "." + chars + ".tmp" if form == "s" else target + "." + chars + ".tmp")
        # Links after even kills, files after odd ones: a target changed
        # refuses the switch before its temporary files are looked at.
        if k % 2 == 0 and not os.path.lexists(link):
            victim = os.path.join(home, "%d_%s" % (k, target))
            open(victim, "wb").write(b"my notes")
            os.symlink(victim, link)
            os.lchown(link, NOBODY, NOBODY)
            linked = True
        if k % 2 == 1 and not os.path.lexists(temporary):
            open(temporary, "wb").write(b"theirs")
            os.chown(temporary, NOBODY, NOBODY)
            theirs[temporary] = b"theirs"
    planted["links"] += linked
    planted["files"] += bool(theirs)
    before = snapshot(home)
    try:
        quiet(lambda: train(NAME, d, 1))
    except RuntimeError as e:
        if not getattr(e, "__notes__", None):
            fault("kill %d: the next start raised %r, saying nothing of why" % (k, str(e)))
    same("kill %d: the files the links lead to" % k, snapshot(home), before)
    for f, data in theirs.items():
        kept = os.path.lexists(f) and os.lstat(f).st_uid == NOBODY and open(f, "rb").read() == data
        if not kept:
            fault("kill %d: another user's file at a temporary name of the record was touched: %s" % (k, f))
    shutil.rmtree(d)
if min(planted.values()) < 2:
    fault("harness: kills followed by each planting, of %d: %r" % (TARGET_KILLS, planted))
mark("end")
'''.replace("LONG_RUN_TEXT", repr(LONG_RUN))

# Another user's pipe at a run's history in a sticky directory every user
# may write to (the directory's owner neither theirs nor the run's user):
# as a switch of the run begins (its record appears: the first, second or
# third time, the first being the check's) they swap the pipe for their
# link to a file of the run's user. Whatever the moment, the run
# fails in words ("Failed to save history"), the file the link leads to as
# it was: the pipe is another user's (the kernel's protected_fifos rule),
# their link is not followed, and a file written in place is the one the
# save looked at.
PIPE_SWAP_ROUNDS = 6
PIPE_SWAP_PROGRAM = SWITCH_PRELUDE + OTHERS_KIT + "ROUNDS = %d\n" % PIPE_SWAP_ROUNDS + r'''
NAME = sys.argv[1]
needs_root()
RUN = RUN_AND_SAY_TEXT
SWAPPER = r"""
import os, sys, time
d, target, at = sys.argv[1], sys.argv[2], int(sys.argv[3])
history, link = os.path.join(d, "run.history.csv"), os.path.join(d, ".link")
os.mkfifo(history)
reader = os.open(history, os.O_RDONLY | os.O_NONBLOCK)
open(os.path.join(d, ".ready"), "w").close()
deadline, seen, appeared = time.time() + 60, False, 0
while time.time() < deadline and not os.path.exists(os.path.join(d, ".done")):
    now = os.path.exists(os.path.join(d, "run.switch"))
    appeared += now and not seen
    if appeared == at and not os.path.islink(history):
        os.symlink(target, link)
        os.rename(link, history)
    seen = now
"""
top = reachable_directory(0o755)  # the kit's own directory may not be entered by another user
home = os.path.join(top, "home")
os.mkdir(home)
for k in range(ROUNDS):
    d = os.path.join(top, "shared_%d" % k)
    os.mkdir(d)
    os.chown(d, OWNER, OWNER)
    os.chmod(d, 0o1777)
    victim = os.path.join(home, "ledger_%d.csv" % k)
    open(victim, "wb").write(b"my ledger")
    swapper = subprocess.Popen(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                                "/usr/bin/python3", "-c", SWAPPER, d, victim, str(1 + k % 3)],
                               stderr=subprocess.PIPE)
    deadline = time.monotonic() + 20
    while not os.path.exists(os.path.join(d, ".ready")) and swapper.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    if not os.path.exists(os.path.join(d, ".ready")):
        fault("harness: the other user's program did not start:", short(swapper.stderr.read().decode()[-300:]))
        break
    done = subprocess.run([sys.executable, "-c", RUN, NAME, d], env=ENV, capture_output=True, text=True, timeout=120)
    open(os.path.join(d, ".done"), "w").close()
    swapper.wait(timeout=60)
    said = done.stdout.strip().splitlines()[-1:] or [done.stderr[-300:]]
    history = os.path.join(d, "run.history.csv")
    if not said[0].startswith("Failed to save history: %s [" % history):
        fault("round %d: the run said %r" % (k, said[0]))
    same("round %d: the file the link leads to" % k, open(victim, "rb").read(), b"my ledger")
mark("end")
'''.replace("RUN_AND_SAY_TEXT", repr(RUN_AND_SAY))

# A run resuming from a set whose record is another user's (0600, theirs:
# it cannot read it, nor settle it), as a switch of theirs leaves it while
# it runs: it waits for the record to go, and resumes; a record that stays
# (their run killed) is refused after 30 seconds, in words.
OTHERS_SWITCH_WAYS = ("their switch ends within a second", "their record stays")
OTHERS_SWITCH_PROGRAM = SWITCH_PRELUDE + OTHERS_KIT + "OTHERS_SWITCH_WAYS = %r\n" % (OTHERS_SWITCH_WAYS,) + r'''
NAME, HOW = sys.argv[1], sys.argv[2]
needs_root()
RESUMER = SWITCH_SOURCE_TEXT + r"""
paths = [os.path.join(sys.argv[2], "run" + e + ".weights") for e in SETS[sys.argv[1]][1]]
try:
    train(sys.argv[1], sys.argv[3], 0, model="next", resume_paths=paths)
    print("returned")
except RuntimeError as e:
    print(e, getattr(e, "__notes__", []))
"""
DROPPED = "-dac_override,-dac_read_search,-fowner"
d = reachable_directory(0o755)
source, models = os.path.join(d, "source"), os.path.join(d, "models")
os.mkdir(source)
os.mkdir(models)
quiet(lambda: train(NAME, source, 1))
record = os.path.join(source, "run.switch")
open(record, "wb").write(b"tamrel switch record 3\n")
os.chown(record, NOBODY, NOBODY)
os.chmod(record, 0o600)
began = time.monotonic()
run = subprocess.Popen(["setpriv", "--inh-caps=" + DROPPED, "--bounding-set=" + DROPPED, sys.executable, "-c",
                        RESUMER, NAME, source, models], env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True)
if HOW == OTHERS_SWITCH_WAYS[0]:
    time.sleep(1.0)
    os.unlink(record)
out, err = run.communicate(timeout=120)
said = (out.strip().splitlines() or [err[-300:]])[-1]
first = os.path.join(source, "run" + SETS[NAME][1][0] + ".weights")
if HOW == OTHERS_SWITCH_WAYS[0]:
    same("what the resumed run said", said, "returned")
    for e in SETS[NAME][1]:
        same("next%s.weights" % e, open(os.path.join(models, "next%s.weights" % e), "rb").read(),
             open(os.path.join(source, "run%s.weights" % e), "rb").read())
else:
    note = ("the record %s of another user's switch of these files is still there after 30 seconds, and a run "
            "settles only records its own user made" % record)
    if not (said.startswith("Failed to load ") and said.endswith(": %s %r" % (first, [note]))):
        fault("the resumed run said %r" % said)
    if time.monotonic() - began < 30:
        fault("refused after %.1f s, before its 30 s wait" % (time.monotonic() - began))
    same("what the refused run wrote", os.listdir(models), [])
mark("end")
'''.replace("SWITCH_SOURCE_TEXT", repr(SWITCH_SOURCE))

RECORD_UMASKS = ("000", "002")
RECORD_WAITS = ("under SIGINT", "exit while a daemon thread waits", "the holder lets go",
                "another user's record, held by them")
WAIT_SAID = 3.0  # seconds after which a waiting start says what it waits for
RECORD_PROGRAM = SWITCH_PRELUDE + OTHERS_KIT + "WAIT_SAID = %r\n" % WAIT_SAID + r'''
import fcntl, stat
NAME, HOW = sys.argv[1], sys.argv[2]
MODE = "Python's handler"  # under SIGINT
''' + HANDLED + r'''
LONG_RUN = LONG_RUN_TEXT
# Holds the record argv[1] (its owner's, 0600) for argv[2] seconds, then
# ends as a switch ends: the record removed, then let go.
HOLDER = r"""
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(float(sys.argv[2]))
os.unlink(sys.argv[1])
os.close(fd)
"""
# Opens the record argv[1] for reading, over and over, until argv[2] exists:
# prints how many times it could.
PROBE = r"""
import os, sys
opened = 0
while not os.path.exists(sys.argv[2]):
    try:
        os.close(os.open(sys.argv[1], os.O_RDONLY))
        opened += 1
    except OSError:
        pass
print(opened)
"""
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
if HOW.startswith("the record made under umask"):
    # The run in a directory other users may enter, under the umask; another
    # user tries to open its record meanwhile, and each mode it has is seen.
    needs_root()
    d = reachable_directory(0o755)
    models = os.path.join(d, "models")
    os.mkdir(models)
    os.chmod(models, 0o777)
    record, done = os.path.join(models, "run.switch"), os.path.join(d, "done")
    os.umask(int(HOW.split()[-1], 8))
    run = subprocess.Popen([sys.executable, "-c", LONG_RUN, NAME, models, "80"], env=ENV, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
    other = subprocess.Popen(AS_NOBODY + [sys.executable, "-c", PROBE, record, done], cwd=d, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    seen = {}
    while run.poll() is None:
        try:
            st = os.lstat(record)
        except OSError:
            continue
        key = (st.st_uid, oct(stat.S_IMODE(st.st_mode)))
        seen[key] = seen.get(key, 0) + 1
    err = run.communicate()[1].decode(errors="replace")
    open(done, "w").close()
    opened, probe_err = other.communicate(timeout=30)
    if run.returncode != 0:
        fault("the run ended with status", run.returncode, short(err[-600:], 600))
    if not seen:
        fault("harness: the record was never seen")
    same("the owner and mode of the record, each time seen", sorted(seen), [(os.geteuid(), oct(0o600))])
    same("the times another user opened the record", opened.strip() or probe_err[-300:], "0")
    mark("end")
    sys.exit(0)

models = "models"
if HOW == "another user's record, held by them":
    needs_root()
    models = os.path.join(reachable_directory(0o755), "models")
os.mkdir(models)
record = os.path.join(models, "run.switch")
holder_command = [sys.executable, "-c", HOLDER, record, str(WAIT_SAID + 1.5 if HOW == "the holder lets go" else 600)]
if HOW == "another user's record, held by them":
    os.chmod(models, 0o777)
    holder_command = AS_NOBODY + holder_command
holder = subprocess.Popen(holder_command, cwd=os.path.dirname(os.path.abspath(models)), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
if holder.stdout.readline().strip() != "held":
    fault("harness: the holder did not hold the record:", short(holder.stderr.read()[-300:]))

def run():
    return train(NAME, models, 1)

if HOW == "under SIGINT":
    interrupted_call(run)
elif HOW == "exit while a daemon thread waits":
    mark("start", now())
    threading.Thread(target=run, daemon=True).start()
    time.sleep(WAIT_SAID + 1.5)
    mark("exiting", now())
    sys.exit(3)
elif HOW == "the holder lets go":
    mark("start", now())
    try:
        run()
    except RuntimeError as e:
        fault("the run raised", described(e), getattr(e, "__notes__", None), "once the holder let go")
    same("left after the run", leftovers(models), [])
    same("the checkpoints in its history", history_games(models), [0, 1])
else:
    began = time.monotonic()
    try:
        run()
        fault("the run returned beside another user's record")
    except RuntimeError as e:
        first = os.path.join(models, "run" + SETS[NAME][1][0] + ".weights")
        same("the error", (str(e), getattr(e, "__notes__", None)),
             ("Failed to save weights: " + first, ["the record %s belongs to another user, and a run settles only "
                                                   "records its own user made" % record]))
    if time.monotonic() - began > 2:
        fault("refused only %.1f s after the start" % (time.monotonic() - began))
    same("the files after the refused run", sorted(os.listdir(models)), ["run.switch"])
holder.kill()
mark("end")
'''.replace("LONG_RUN_TEXT", repr(LONG_RUN))

DAMAGED_STATES = ("a switch with renames made", "a switch with temporary files and no rename made",
                  "a switch with no temporary file left")
DAMAGES = ("emptied", "cut", "a wrong digit of its end line")
DAMAGE_TRIES = 12  # killed runs per case until one leaves the state
DAMAGED_PROGRAM = SWITCH_PRELUDE + "DAMAGES, DAMAGE_TRIES = %r, %d\n" % (DAMAGES, DAMAGE_TRIES) + r'''
NAME, STATE = sys.argv[1], sys.argv[2]
# The run kills itself once its history shows two checkpoints and its
# record is there with what the state needs: no temporary file and a
# record written whole, one or more, or fewer than it had.
CHILD = SWITCH_SOURCE_TEXT + r"""
import signal, threading
def whole(record):
    try:
        data = open(record, "rb").read()
    except OSError:
        return False
    return data.endswith(b"\n") and data.rsplit(b"\n", 2)[-2].startswith((b"end ", b"ready "))
def watch(d, state):
    history = os.path.join(d, "run.history.csv")
    while True:
        try:
            if open(history).read().count("\n") >= 3:
                break
        except OSError:
            pass
    most = 0
    while True:
        names = os.listdir(d)
        if "run.switch" not in names:
            most = 0
            continue
        temporary = sum(n.endswith(".tmp") for n in names)
        most = max(most, temporary)
        if (state == "none" and temporary == 0 and whole(os.path.join(d, "run.switch"))) or \
                (state == "some" and temporary > 0) or (state == "fewer" and temporary < most):
            os.kill(os.getpid(), signal.SIGKILL)
threading.Thread(target=watch, args=(sys.argv[2], sys.argv[3]), daemon=True).start()
train(sys.argv[1], sys.argv[2], 10**6)
"""
WHEN = {"a switch with renames made": "fewer", "a switch with temporary files and no rename made": "some",
        "a switch with no temporary file left": "none"}[STATE]

def state_of(d):
    """What a killed run left: its record, temporary files and networks renamed since the history's checkpoint."""
    names = os.listdir(d)
    ref = reference(NAME, history_games(d)[-1])
    renamed = [f for f in names if f.endswith(".weights") and open(os.path.join(d, f), "rb").read() != ref.get(f)]
    return "run.switch" in names, sorted(f for f in names if f.endswith(".tmp")), renamed

for k in range(DAMAGE_TRIES):
    d = os.path.abspath("killed_%d" % k)
    os.mkdir(d)
    p = subprocess.run([sys.executable, "-c", CHILD, NAME, d, WHEN], env=ENV, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=60)
    if p.returncode != -signal.SIGKILL:
        fault("harness: the run was not killed (status %s)" % p.returncode,
              short(p.stderr.decode(errors="replace")[-600:].replace("\n", " | "), 600))
        break
    has_record, temporary, renamed = state_of(d)
    if has_record and (bool(temporary), bool(renamed)) == {"fewer": (True, True), "some": (True, False),
                                                           "none": (False, False)}[WHEN]:
        break
    shutil.rmtree(d)
else:
    fault("harness: no run of %d killed left %s" % (DAMAGE_TRIES, STATE))
    mark("end")
    sys.exit(0)

first = "run" + SETS[NAME][1][0] + ".weights"
for damage in DAMAGES:
    copy = os.path.abspath("damaged")
    shutil.copytree(d, copy, symlinks=True)
    record = os.path.join(copy, "run.switch")
    data = open(record, "rb").read()
    if damage == "emptied":
        data = b""
    elif damage == "cut":
        data = data[:len(data) // 2]
    else:
        at = data.rindex(b"end ") + len("end ")
        data = data[:at] + (b"1" if data[at:at + 1] == b"0" else b"0") + data[at + 1:]
    open(record, "wb").write(data)
    if temporary:
        # Refused in words that name the temporary files, by a resumed start
        # and a fresh one, nothing touched.
        before = snapshot(copy)
        for start, message in (("resumed", "Failed to load "), ("fresh", "Failed to save weights: " +
                                                                 os.path.join(copy, first))):
            try:
                if start == "resumed":
                    quiet(lambda: train(NAME, copy, 0, model="next", resume_from="run"))
                else:
                    quiet(lambda: train(NAME, copy, 0))
                fault("%s, a %s start returned over its temporary files %r" % (damage, start, temporary))
            except RuntimeError as e:
                notes = getattr(e, "__notes__", None) or [""]
                named = notes[0].startswith("the record %s does not read whole" % record) and all(
                    os.path.join(copy, t) in notes[0] for t in temporary)
                if not str(e).startswith(message) or len(notes) != 1 or not named:
                    fault("%s, a %s start raised %r %r, not a refusal naming %r" % (damage, start, str(e), notes,
                                                                                   temporary))
            same(damage + ", the files after the refused starts", snapshot(copy), before)
    else:
        bad = one_checkpoint(NAME, copy, "resumed")
        if bad:
            fault(damage + ":", bad)
    shutil.rmtree(copy)
mark("end")
'''.replace("SWITCH_SOURCE_TEXT", repr(SWITCH_SOURCE))

HISTORY_FAILURES = ("a FIFO no one reads", "a link to /dev/full", "a directory", "a link into a full file system")
HISTORY_PROGRAM = SWITCH_PRELUDE + r'''
import errno
NAME, WHAT = sys.argv[1], sys.argv[2]
RUN = RUN_AND_SAY_TEXT
d = os.path.abspath("models")
os.mkdir(d)
quiet(lambda: train(NAME, d, 3))
history = os.path.join(d, "run.history.csv")
full = os.path.abspath("full")
command = [sys.executable, "-c", RUN, NAME, d]
if WHAT == "a link into a full file system":
    # A small file system mounted for the run alone, and filled: the history
    # leads there, the networks do not.
    if os.geteuid() != 0:
        mark("skipped: mounting a file system needs root")
        mark("end")
        sys.exit(0)
    os.mkdir(full)
    shutil.move(history, os.path.join(full, "run.history.csv"))
    os.symlink(os.path.join(full, "run.history.csv"), history)
    command = ["unshare", "-m", "--propagation", "private", "sh", "-c",
               'mount -t tmpfs -o size=16k tmpfs "$0" || exit 9; cat /dev/zero > "$0/filler" 2>/dev/null; exec "$@"',
               full] + command
    note = os.strerror(errno.ENOSPC)
else:
    os.remove(history)
    if WHAT == "a FIFO no one reads":
        os.mkfifo(history)
        note = os.strerror(errno.ENXIO)
    elif WHAT == "a link to /dev/full":
        os.symlink("/dev/full", history)
        note = os.strerror(errno.ENOSPC)
    else:
        os.mkdir(history)
        note = "it is a directory"
kept = lambda: (snapshot(d), snapshot(full) if os.path.isdir(full) else {})
before = kept()
done = subprocess.run(command, env=ENV, capture_output=True, text=True, timeout=120)
said = done.stdout.strip().splitlines()[-1:] or [done.stderr[-300:]]
same("what the run said", said[0], "Failed to save history: %s %r" % (history, [note]))
if WHAT == "a link to /dev/full":
    # A device is written after the last rename (it cannot be undone): the
    # networks of checkpoint 0 switched, the link stays.
    networks = {f: data for f, data in snapshot(d).items() if f.endswith(".weights")}
    same("the networks after the failed run", networks,
         {f: data for f, data in reference(NAME, 0).items() if f.endswith(".weights")})
    same("the history", os.readlink(history), "/dev/full")
else:
    same("the files after the failed run", kept(), before)
same("left after it", leftovers(d), [])
mark("end")
'''.replace("RUN_AND_SAY_TEXT", repr(RUN_AND_SAY))

LIVE_ROUNDS = 3
LIVE_PROGRAM = SWITCH_PRELUDE + "LIVE_ROUNDS = %d\n" % LIVE_ROUNDS + r'''
import fcntl
NAME = sys.argv[1]
LONG_RUN = LONG_RUN_TEXT
# A run resuming from the live run's networks (in argv[2]), into argv[3].
READER = SWITCH_SOURCE_TEXT + r"""
paths = [os.path.join(sys.argv[2], "run" + e + ".weights") for e in SETS[sys.argv[1]][1]]
train(sys.argv[1], sys.argv[3], 0, model="next", resume_paths=paths)
"""
d = os.path.abspath("live")
os.mkdir(d)
record = os.path.join(d, "run.switch")
live = subprocess.Popen([sys.executable, "-c", LONG_RUN, NAME, d], env=ENV, stdout=subprocess.DEVNULL,
                        stderr=subprocess.PIPE)

def last_game():
    try:
        return history_games(d)[-1]
    except (OSError, IndexError):
        return -1

def until(test, what, within=20):
    deadline = time.monotonic() + within
    while not test():
        if time.monotonic() > deadline or live.poll() is not None:
            fault("harness:", what, "in %d s" % within if live.poll() is None else "(the live run ended)")
            live.kill()
            mark("end")
            sys.exit(0)
        time.sleep(0.001)

def stopped():
    states = []
    for t in os.listdir("/proc/%d/task" % live.pid):
        try:
            states.append(open("/proc/%d/task/%s/stat" % (live.pid, t)).read().rsplit(")", 1)[1].split()[0])
        except (OSError, IndexError):
            pass
    return all(s in "tT" for s in states)

def stop_at_rest():
    """Stops the live run between two switches: its files are then one checkpoint's, the history's last."""
    while True:
        live.send_signal(signal.SIGSTOP)
        until(stopped, "the live run did not stop")
        if not os.path.exists(record):
            return last_game()
        live.send_signal(signal.SIGCONT)
        time.sleep(0.0005)

def writing_out(pid):
    """Whether a thread of pid waits in a write to its standard output."""
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            if open("/proc/%d/task/%s/syscall" % (pid, t)).read().split()[:2] == ["1", "0x1"]:
                return True
        except OSError:
            pass
    return False

until(lambda: last_game() >= 2, "the live run made no checkpoint")
stop_at_rest()
os.mkdir("probe")
probe = subprocess.run([sys.executable, "-c", READER, NAME, d, os.path.abspath("probe")], env=ENV,
                       capture_output=True, timeout=60)
BANNER = probe.stdout.find(b"  Resumed")  # what the reader prints before its first network's line
if BANNER < 0:
    fault("harness: the reader printed no Resumed line:", short(probe.stdout[-300:]), short(probe.stderr[-300:]))
for r in range(LIVE_ROUNDS):
    out = os.path.abspath("read_%d" % r)
    os.mkdir(out)
    games = [stop_at_rest()]
    # A pipe of one page with room for the banner alone: the reader's line
    # after its first network stalls until the pipe is read.
    rfd, wfd = os.pipe()
    fcntl.fcntl(wfd, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
    os.write(wfd, b"x" * (fcntl.fcntl(wfd, getattr(fcntl, "F_GETPIPE_SZ", 1032)) - BANNER))
    reader = subprocess.Popen([sys.executable, "-c", READER, NAME, d, out], env=ENV, stdout=wfd,
                              stderr=subprocess.PIPE)
    os.close(wfd)
    until(lambda: writing_out(reader.pid) or reader.poll() is not None, "the reader never stalled")
    if reader.poll() is not None:
        fault("harness: the reader ended without stalling on its line after the banner")
        break
    live.send_signal(signal.SIGCONT)
    until(lambda: last_game() >= games[0] + 2, "the live run made no two checkpoints")
    games.append(stop_at_rest())
    drained = threading.Thread(target=lambda: [None for _ in iter(lambda: os.read(rfd, 1 << 16), b"")])
    drained.start()
    err = reader.communicate(timeout=60)[1].decode(errors="replace")
    drained.join()
    os.close(rfd)
    if reader.returncode != 0:
        fault("round %d: the reader ended with status %s: %s" % (r, reader.returncode, short(err[-400:], 400)))
    else:
        got = {f.replace("next", "run", 1): open(os.path.join(out, f), "rb").read()
               for f in os.listdir(out) if f.endswith(".weights")}
        sets = [{f: reference(NAME, g)[f] for f in got} for g in games]
        if got not in sets:
            mixed = {f: [g for g, s in zip(games, sets) if s[f] == got[f]] for f in sorted(got)}
            fault("round %d: the resumed networks are no checkpoint's (checkpoints of each: %r)" % (r, mixed))
    live.send_signal(signal.SIGCONT)
live.kill()
live.communicate()
mark("end")
'''.replace("LONG_RUN_TEXT", repr(LONG_RUN)).replace("SWITCH_SOURCE_TEXT", repr(SWITCH_SOURCE))

NAMESPACE_FILES = ("another user's weights file", "another user's best-weights file")
# The user and group maps of the namespace: root alone, and a rootless
# container's wide map, whose ranges hold the overflow id (65534) that stat
# shows for every owner the map leaves out.
NAMESPACE_MAPS = {"a map of root alone": "0 0 1", "a rootless container's map": "0 0 1;1 100000 65536"}
# Runs argv[2:] in a user namespace of its own whose maps are argv[1]
# (lines joined by ";"); exits 90 when no user namespace can be made.
IN_NAMESPACE = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
go_r, go_w = os.pipe()
made_r, made_w = os.pipe()
pid = os.fork()
if pid == 0:
    if libc.unshare(0x10000000) != 0:
        os._exit(90)
    os.write(made_w, b"x")
    os.read(go_r, 1)
    os.execv(sys.argv[2], sys.argv[2:])
if os.read(made_r, 1):
    for name, text in (("uid_map", sys.argv[1]), ("setgroups", "deny"), ("gid_map", sys.argv[1])):
        with open("/proc/%d/%s" % (pid, name), "w") as f:
            f.write(text.replace(";", "\n") + "\n")
    os.write(go_w, b"x")
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""
# A short run of sys.argv[1] into the directory sys.argv[2], which prints
# "returned" or the error and its notes.
NAMESPACE_RUN = PRELUDE + MODULE_PRELUDE + "TRAINER = sys.argv[1]\n" + TRAINER_KIT + TRAINER_RUNS + r"""
try:
    train(sys.argv[2])
    print("returned")
except RuntimeError as e:
    print(e, getattr(e, "__notes__", []))
"""
NAMESPACE_PROGRAM = PRELUDE + r'''
TRAINER, WHAT, MAPS = sys.argv[1], sys.argv[2], sys.argv[3]
''' + MODULE_PRELUDE + TRAINER_KIT + TRAINER_RUNS + OTHERS_KIT + r'''
import subprocess
needs_root()
IN_NAMESPACE = IN_NAMESPACE_TEXT
if subprocess.run([sys.executable, "-c", IN_NAMESPACE, MAPS, "/bin/true"], capture_output=True).returncode != 0:
    mark("skipped: no user namespaces here")
    mark("end")
    sys.exit(0)
# The run as root of a user namespace with these maps: CAP_FOWNER there
# does not reach another user's file, which the maps leave out.
RUN = NAMESPACE_RUN_TEXT
os.mkdir("names")
train("names")
name = FIRST + (".best" if "best" in WHAT else "")
if name not in os.listdir("names"):
    fault("harness: a run writes no", name, "but", sorted(os.listdir("names")))
d = os.path.abspath("shared")
os.mkdir(d)
os.chown(d, OWNER, OWNER)
os.chmod(d, 0o1777)
planted = os.path.join(d, name)
open(planted, "wb").write(b"theirs")
os.chown(planted, NOBODY, NOBODY)
done = subprocess.run([sys.executable, "-c", IN_NAMESPACE, MAPS, sys.executable, "-c", RUN, TRAINER, d],
                      capture_output=True, text=True, timeout=120)
said = done.stdout.strip().splitlines()[-1:] or [done.stderr[-300:]]
note = "it belongs to another user in %s, a directory with the sticky bit, where only its owner may replace it" % d
same("what the run said", said[0], "Failed to save weights: %s %r" % (planted, [note]))
same("the files after the refused run", snapshot(d), {name: b"theirs"})
mark("end")
'''.replace("NAMESPACE_RUN_TEXT", repr(NAMESPACE_RUN)).replace("IN_NAMESPACE_TEXT", repr(IN_NAMESPACE))


# --------------------------------------------------------------------------
# 21. A path resolved once. Another user swaps their directory x for their
# link to a directory of the saver's, in a loop, in a sticky directory every
# user may write to: saves, runs and resumes through x/.. either refuse the
# link in words or act in the shared directory, never in the saver's, and
# leave no temporary file anywhere. A short path through links whose texts
# add up past PATH_MAX saves, loads and resumes. A descriptor's link
# (/proc/self/fd/N, /dev/stdout, /dev/stdin) leads to the descriptor's own
# file: a pipe takes or gives the network, a regular file is refused, no
# file is made from the link's text. A temporary name of a renamed target,
# made a second name of an older network, is never renamed over it. A
# history in place: a regular one that could only be written so is refused
# before the first game; a pipe one never runs ahead of the networks a kill
# leaves. A damaged record beside a directory that cannot be listed is
# refused in words. Without unnamed files, a kill as the record is written
# leaves nothing the next start does not remove. A worker forked during a
# switch keeps no lock once its parent is killed. A first rename that fails
# with the record's truncate failing leaves one checkpoint, or says what is
# left.

# Fault injection for the programs below: a library loaded into a run
# (LD_PRELOAD) that makes unnamed files unavailable (TAMREL_SHIM_NO_TMPFILE),
# the N-th renameat fail (TAMREL_SHIM_FAIL_RENAME_AT), every ftruncate fail
# (TAMREL_SHIM_FAIL_TRUNCATE) and the removal of a name with a suffix fail
# (TAMREL_SHIM_FAIL_UNLINK) once that rename failed, or the process die at
# its N-th exclusive lock of a file (TAMREL_SHIM_KILL_AT_LOCK). It counts the calls
# that change files (a file created, a sync, a rename, a link, a removal):
# it writes each, numbered, with the name it acts on, to the file
# TAMREL_SHIM_TRACE, or kills the process before the N-th
# (TAMREL_SHIM_KILL_AT_CALL). And it widens one moment of the making of a
# record's own file (its name starting with TAMREL_SHIM_RECORD): before the
# call TAMREL_SHIM_PAUSE_CALL on that file of the TAMREL_SHIM_PAUSE_TURN-th
# one made, it makes TAMREL_SHIM_PAUSE_FILE.paused and waits until
# TAMREL_SHIM_PAUSE_FILE.go is there.
SHIM_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
static int setting(const char* name) { const char* v = getenv(name); return v ? atoi(v) : 0; }
#define REAL(name) static __typeof__(name)* real; if (!real) real = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)
static void counted(const char* call, const char* name) {
  static int seen, trace = -2;
  if (++seen == setting("TAMREL_SHIM_KILL_AT_CALL")) raise(SIGKILL);
  if (trace == -2) {
    const char* t = getenv("TAMREL_SHIM_TRACE");
    trace = t ? (int)syscall(SYS_openat, AT_FDCWD, t, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
  }
  if (trace < 0) return;
  char line[4200];
  int n = snprintf(line, sizeof line, "%d %s %s\n", seen, call, name ? name : "-");
  if (n > 0) syscall(SYS_write, trace, line, (size_t)n);
}
static int record_fd = -1, record_made;
static int record_name(const char* path) {
  const char* r = getenv("TAMREL_SHIM_RECORD");
  return r && *r && strncmp(path, r, strlen(r)) == 0;
}
static void pause_at(const char* call) {
  static int paused;
  const char* want = getenv("TAMREL_SHIM_PAUSE_CALL");
  const char* file = getenv("TAMREL_SHIM_PAUSE_FILE");
  if (paused || !want || !file || strcmp(want, call) != 0 || record_made != setting("TAMREL_SHIM_PAUSE_TURN")) return;
  paused = 1;
  char path[4096];
  snprintf(path, sizeof path, "%s.paused", file);
  int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  snprintf(path, sizeof path, "%s.go", file);
  const struct timespec ms = {0, 1000000};
  while (access(path, F_OK) != 0) nanosleep(&ms, 0);
}
int openat(int dir, const char* path, int flags, ...) {
  REAL(openat);
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) { va_list a; va_start(a, flags); mode = va_arg(a, int); va_end(a); }
  if ((flags & O_TMPFILE) == O_TMPFILE && setting("TAMREL_SHIM_NO_TMPFILE")) { errno = EOPNOTSUPP; return -1; }
  const int own = (flags & O_CREAT) && (flags & O_EXCL) && record_name(path);
  if (own) { ++record_made; pause_at("openat"); }
  if (flags & O_CREAT) counted("openat", path);
  const int fd = real(dir, path, flags, mode);
  if (own) record_fd = fd;
  return fd;
}
int fchmod(int fd, mode_t mode) {
  REAL(fchmod);
  if (fd == record_fd) pause_at("fchmod");
  return real(fd, mode);
}
ssize_t write(int fd, const void* buf, size_t n) {
  REAL(write);
  if (fd == record_fd) pause_at("write");
  return real(fd, buf, n);
}
int fsync(int fd) {
  REAL(fsync);
  counted("fsync", 0);
  return real(fd);
}
int fdatasync(int fd) {
  REAL(fdatasync);
  if (fd == record_fd) pause_at("fdatasync");
  counted("fdatasync", 0);
  return real(fd);
}
int linkat(int a, const char* b, int c, const char* d, int flags) {
  REAL(linkat);
  char own[64];
  snprintf(own, sizeof own, "/proc/self/fd/%d", record_fd);
  if (record_name(b) || (record_fd >= 0 && strcmp(b, own) == 0)) pause_at("linkat");
  counted("linkat", d);
  return real(a, b, c, d, flags);
}
static int failed_rename;  /* the truncate and unlink faults come after the failed rename */
int renameat(int a, const char* b, int c, const char* d) {
  REAL(renameat);
  static int seen;
  counted("renameat", d);
  if (++seen == setting("TAMREL_SHIM_FAIL_RENAME_AT")) { failed_rename = 1; errno = EPERM; return -1; }
  return real(a, b, c, d);
}
int ftruncate(int fd, off_t n) {
  REAL(ftruncate);
  if (failed_rename && setting("TAMREL_SHIM_FAIL_TRUNCATE")) { errno = EIO; return -1; }
  return real(fd, n);
}
int unlinkat(int dir, const char* path, int flags) {
  REAL(unlinkat);
  if (record_name(path)) pause_at("unlinkat");
  counted("unlinkat", path);
  const char* suffix = getenv("TAMREL_SHIM_FAIL_UNLINK");
  size_t n = strlen(path), s = suffix ? strlen(suffix) : 0;
  if (failed_rename && s > 0 && n >= s && strcmp(path + n - s, suffix) == 0) { errno = EPERM; return -1; }
  return real(dir, path, flags);
}
int flock(int fd, int op) {
  REAL(flock);
  static int seen;
  if (fd == record_fd && (op & LOCK_EX)) pause_at("flock");
  struct stat st;
  const int file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);  /* not a directory's lock */
  if ((op & LOCK_EX) && file && ++seen == setting("TAMREL_SHIM_KILL_AT_LOCK")) raise(SIGKILL);
  return real(fd, op);
}
"""

SHIM_KIT = r'''
def shim_env(**settings):
    """ENV with the fault-injection library loaded and these settings (TAMREL_SHIM_<NAME>), or None when
    there is no C compiler."""
    lib = os.path.abspath("shim.so")
    if not os.path.exists(lib):
        open("shim.c", "w").write(SHIM_SOURCE)
        if subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", lib, "shim.c", "-ldl"],
                          capture_output=True).returncode != 0:
            return None
    env = dict(ENV, LD_PRELOAD=lib)
    env.update({"TAMREL_SHIM_" + k.upper(): str(v) for k, v in settings.items()})
    return env

def skip(why):
    mark("skipped:", why)
    mark("end")
    sys.exit(0)
'''.replace("SHIM_SOURCE_TEXT", "") + "SHIM_SOURCE = %r\n" % SHIM_SOURCE

# A save, a run or a resume through x/.. while another user swaps x (their
# directory) for y (their link to a directory of the saver's) in a loop.
SWAPS = ("save_weights, 2000 times", "td_train saving its files, 40 runs", "td_train resuming, 200 runs")
SWAPPER = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
os.chdir(sys.argv[1])
while True:
    libc.renameat2(-100, b"x", -100, b"y", 2)  # AT_FDCWD, RENAME_EXCHANGE
"""
SWAP_PROGRAM = SWITCH_PRELUDE + OTHERS_KIT + "SWAPPER = %r\n" % SWAPPER + r'''
WHAT = sys.argv[1]
needs_root()
base = reachable_directory(0o755)
shared, home = os.path.join(base, "shared"), os.path.join(base, "home")
os.mkdir(shared)
os.chown(shared, OWNER, OWNER)
os.chmod(shared, 0o1777)
os.makedirs(os.path.join(home, "sub"))
x, y = os.path.join(shared, "x"), os.path.join(shared, "y")
os.mkdir(x)
os.chown(x, NOBODY, NOBODY)
os.symlink(os.path.join(home, "sub"), y)
os.lchown(y, NOBODY, NOBODY)
theirs_net, mine_net = tc.NeuralNetwork(2, 196, 0.1, 1), tc.NeuralNetwork(2, 196, 0.1, 2)
mine_net.save_weights(os.path.join(home, "m.weights"))
mine = open(os.path.join(home, "m.weights"), "rb").read()
if WHAT.startswith("td_train resuming"):
    theirs_net.save_weights(os.path.join(shared, "m.weights"))
theirs = open(os.path.join(shared, "m.weights"), "rb").read() if WHAT.startswith("td_train resuming") else None
path = os.path.join(shared, "x", "..", "m.weights")
out = os.path.join(base, "out")
os.mkdir(out)
swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, shared])
counts = {"done": 0, "refused": 0}
try:
    if WHAT.startswith("save_weights"):
        for _ in range(2000):
            counts["done" if theirs_net.save_weights(path) else "refused"] += 1
    elif WHAT.startswith("td_train saving"):
        for _ in range(40):
            try:
                quiet(lambda: tc.td_train(n_games=1, n_hidden=2, models_dir=os.path.join(shared, "x", ".."),
                                          model_name="m"))
                counts["done"] += 1
            except RuntimeError as e:
                if not str(e).startswith("Failed to save ") or "x of user nobody" not in str(e.__notes__):
                    fault("a run raised", described(e), getattr(e, "__notes__", None))
                counts["refused"] += 1
    else:
        for k in range(200):
            try:
                quiet(lambda: tc.td_train(n_games=0, n_hidden=2, models_dir=out, model_name="r", resume_from=path))
                counts["done"] += 1
                got = open(os.path.join(out, "r.weights"), "rb").read()
                if got != theirs:
                    fault("resume %d: started from %s" % (k, "the saver's own file" if got == mine else "another"))
            except RuntimeError as e:
                if str(e) != "Failed to load weights: " + path or "x of user nobody" not in str(e.__notes__):
                    fault("a resume raised", described(e), getattr(e, "__notes__", None))
                counts["refused"] += 1
finally:
    swapper.kill()
    swapper.wait()
same("the saver's own file", open(os.path.join(home, "m.weights"), "rb").read(), mine)
same("the saver's directories", (sorted(os.listdir(home)), os.listdir(os.path.join(home, "sub"))),
     (["m.weights", "sub"], []))
left = [f for f in os.listdir(shared) if f.endswith(".tmp") or f.endswith(".switch")]
same("left in the shared directory", left, [])
if min(counts.values()) == 0:
    mark("note: outcomes", counts)
mark("end")
'''

# A short path through two links whose texts (some 2,400 characters each)
# add up past PATH_MAX.
LONG_LINK_WAYS = ("save_weights and load_weights", "BearoffDB.save and load", "td_train saving and resuming",
                  "td_train_multi saving and resuming", "supervised_train saving")
LONG_LINK_PROGRAM = SWITCH_PRELUDE + r'''
import numpy as np
WHAT = sys.argv[1]
d = os.path.abspath("long")
os.makedirs(os.path.join(d, "a", "b"))
os.symlink("./" * 1200 + "a", os.path.join(d, "l1"))
os.symlink("./" * 1200 + "b", os.path.join(d, "a", "l2"))
through, real = os.path.join(d, "l1", "l2"), os.path.join(d, "a", "b")
if WHAT == "save_weights and load_weights":
    net = tc.NeuralNetwork(3, 196, 0.1, 4)
    same("the save", net.save_weights(os.path.join(through, "m.weights")), True)
    same("the load", tc.NeuralNetwork(3, 196).load_weights(os.path.join(through, "m.weights")), True)
    net.save_weights(os.path.join(d, "ref.weights"))
    same("the file", open(os.path.join(real, "m.weights"), "rb").read(),
         open(os.path.join(d, "ref.weights"), "rb").read())
elif WHAT == "BearoffDB.save and load":
    db = tc.BearoffDB()
    same("the load of the fixture", db.load(BEAROFF_FILE), True)
    same("the save", db.save(os.path.join(through, "bo.db")), True)
    same("the file", open(os.path.join(real, "bo.db"), "rb").read(), open(BEAROFF_FILE, "rb").read())
    same("the load", tc.BearoffDB().load(os.path.join(through, "bo.db")), True)
elif WHAT == "supervised_train saving":
    boards = np.array([START] * 4, np.int32)
    quiet(lambda: tc.supervised_train(boards, np.full((4, 5), 0.5, np.float32), n_hidden=3, epochs=2,
                                      save_path=os.path.join(through, "s.weights")))
    same("the load", tc.NeuralNetwork(3, 196).load_weights(os.path.join(real, "s.weights")), True)
else:
    name = WHAT.split()[0]
    try:
        quiet(lambda: train(name, through, 2))
        quiet(lambda: train(name, through, 0, model="next", resume_from="run"))
    except RuntimeError as e:
        fault("the run raised", described(e), getattr(e, "__notes__", None))
    for e in SETS[name][1]:
        same("next%s.weights" % e, open(os.path.join(real, "next%s.weights" % e), "rb").read(),
             open(os.path.join(real, "run%s.weights" % e), "rb").read())
    same("left", leftovers(real), [])
mark("end")
'''

# A descriptor's link at a save or a resume path.
DESCRIPTOR_WAYS = ("save_weights to a removed file's /proc/self/fd/N", "save_weights to a memfd's /proc/self/fd/N",
                   "save_weights to a regular file's /proc/self/fd/N",
                   "BearoffDB.save to a removed file's /proc/self/fd/N",
                   "save_weights to /dev/stdout into a pipe", "save_weights to /dev/stdout into a file",
                   "supervised_train saving to a pipe's /proc/self/fd/N",
                   "td_train resuming from /dev/stdin fed by a pipe",
                   "td_train_multi resuming its race network from /dev/stdin fed by a pipe",
                   "td_train whose weights file links to its standard output, a pipe",
                   "td_train whose weights file links to its standard output, a file")
# What a program of its own does with its standard streams (sys.argv[1]
# the way, sys.argv[2] the directory, sys.argv[3] a pipe's descriptor).
DESCRIPTOR_CHILD = SWITCH_SOURCE + r"""
import numpy as np
WHAT, d = sys.argv[1], sys.argv[2]
if WHAT.startswith("save_weights to /dev/stdout"):
    sys.stderr.write(repr(tc.NeuralNetwork(3, 196, 0.1, 6).save_weights("/dev/stdout")))
elif WHAT.startswith("supervised_train"):
    tc.supervised_train(np.array([START] * 4, np.int32), np.full((4, 5), 0.5, np.float32), n_hidden=3, epochs=2,
                        seed=6, print_interval=1000, save_path="/proc/self/fd/" + sys.argv[3])
elif WHAT.startswith("td_train whose"):
    os.symlink("/proc/self/fd/1", os.path.join(d, "run.weights"))
    try:
        tc.td_train(n_games=1, n_hidden=2, models_dir=d, model_name="run")
        sys.stderr.write("returned")
    except RuntimeError as e:
        sys.stderr.write(repr([str(e)] + getattr(e, "__notes__", [])))
else:
    name = WHAT.split()[0]
    stdin = {"resume_from": "/dev/stdin"} if name == "td_train" else {"resume_race": "/dev/stdin"}
    getattr(tc, name)(n_games=0, models_dir=d, model_name="r", **SETS[name][0], **stdin)
"""
DESCRIPTOR_PROGRAM = SWITCH_PRELUDE + "DESCRIPTOR_CHILD = %r\n" % DESCRIPTOR_CHILD + r"""
WHAT = sys.argv[1]
d = os.path.abspath("files")
os.mkdir(d)
net = tc.NeuralNetwork(3, 196, 0.1, 6)
net.save_weights(os.path.join(d, "ref.weights"))
image = open(os.path.join(d, "ref.weights"), "rb").read()
os.remove(os.path.join(d, "ref.weights"))

def child(*extra, **io):
    return subprocess.run([sys.executable, "-c", DESCRIPTOR_CHILD, WHAT, d] + [str(e) for e in extra], env=ENV,
                          timeout=120, **io)

if "removed file" in WHAT:
    db = tc.BearoffDB()
    db.load(BEAROFF_FILE)
    with open(os.path.join(d, "gone.weights"), "wb") as f:
        os.remove(os.path.join(d, "gone.weights"))
        link = "/proc/self/fd/%d" % f.fileno()
        same("the save", net.save_weights(link) if WHAT.startswith("save_weights") else db.save(link), False)
        same("the removed file's size", os.fstat(f.fileno()).st_size, 0)
    same("what the save made", os.listdir(d), [])
elif "memfd" in WHAT:
    fd = os.memfd_create("tamrel_fuzz")
    made = "/memfd:tamrel_fuzz (deleted)"
    try:
        same("the save", net.save_weights("/proc/self/fd/%d" % fd), False)
        same("a file made from the link's text", os.path.lexists(made), False)
    finally:
        os.close(fd)
        if os.path.lexists(made):
            os.remove(made)
elif "regular file's" in WHAT:
    kept = os.path.join(d, "kept.weights")
    open(kept, "wb").write(b"mine")
    with open(kept, "rb") as f:
        same("the save", net.save_weights("/proc/self/fd/%d" % f.fileno()), False)
    same("the file", open(kept, "rb").read(), b"mine")
    same("what the save made", os.listdir(d), ["kept.weights"])
elif WHAT == "save_weights to /dev/stdout into a pipe":
    done = child(capture_output=True)
    same("the save", done.stderr.decode()[-4:], "True")
    same("the bytes the pipe took", done.stdout, image)
elif WHAT == "save_weights to /dev/stdout into a file":
    with open(os.path.join(d, "out"), "wb") as f:
        done = child(stdout=f, stderr=subprocess.PIPE)
    same("the save", done.stderr.decode()[-5:], "False")
    same("the file", open(os.path.join(d, "out"), "rb").read(), b"")
elif WHAT.startswith("supervised_train"):
    r, w = os.pipe()
    p = subprocess.Popen([sys.executable, "-c", DESCRIPTOR_CHILD, WHAT, d, str(w)], env=ENV, pass_fds=(w,),
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.close(w)
    took = b""
    while True:
        chunk = os.read(r, 1 << 16)
        if not chunk:
            break
        took += chunk
    os.close(r)
    err = p.communicate(timeout=120)[1].decode(errors="replace")
    same("the run", (p.returncode, err[-300:]), (0, ""))
    open(os.path.join(d, "took.weights"), "wb").write(took)
    same("one network of the run's size", (len(took), tc.NeuralNetwork(3, 196).load_weights(
        os.path.join(d, "took.weights"))), (len(image), True))
elif WHAT.startswith("td_train whose"):
    if WHAT.endswith("a pipe"):
        said = child(capture_output=True).stderr.decode()
        note = "it is a pipe"
    else:
        with open(os.path.join(d, "out"), "wb") as f:
            said = child(stdout=f, stderr=subprocess.PIPE).stderr.decode()
        note = ("it leads through /proc/self/fd/1 to the regular file of an open descriptor, which a rename cannot "
                "replace")
    same("what the run said", said[-600:], repr(["Failed to save weights: " + os.path.join(d, "run.weights"), note]))
    same("what the run left", sorted(os.listdir(d)), ["out", "run.weights"] if WHAT.endswith("a file") else
         ["run.weights"])
else:
    tc.NeuralNetwork(2, 196, 0.1, 9).save_weights(os.path.join(d, "source.weights"))
    fed = open(os.path.join(d, "source.weights"), "rb").read()
    done = child(input=fed, capture_output=True)
    same("the resumed run", (done.returncode, done.stderr.decode()[-300:]), (0, ""))
    wrote = os.path.join(d, "r.weights" if WHAT.startswith("td_train ") else "r_race.weights")
    same("the resumed network", open(wrote, "rb").read() if os.path.exists(wrote) else None, fed)
mark("end")
"""

# A run of a trainer of several networks killed with renames of a
# checkpoint made (its record ready). The temporary name of a target already
# renamed then made a second name (a hard link) of an older network: a
# rename empties its temporary name, so the switch cannot tell this from a
# copy of the directory, and the next start refuses in words naming that
# name, nothing touched. That of a target not yet renamed made a link to an
# older network (no file the switch made; a second name of a file of the
# user's would be the user's own doing, renamed as the switch's): it refuses
# in words, nothing touched.
RELINK_PLACES = ("a second name of an older network at the temporary name of a target already renamed",
                 "a link to an older network at the temporary name of a target not yet renamed")
RELINK_TRIES = 25
RELINK_PROGRAM = SWITCH_PRELUDE + "RELINK_TRIES = %d\n" % RELINK_TRIES + r'''
import re
NAME, PLACE = sys.argv[1], sys.argv[2]
ENTRY = re.compile(r"^[01] \d+ (\d+) r\d+:(\S+) ([ls])8:([a-z0-9]{8})$")
CHILD = SWITCH_SOURCE_TEXT + r"""
import signal, threading
def watch(d):
    history = os.path.join(d, "run.history.csv")
    while True:
        try:
            if open(history).read().count("\n") >= 3:
                break
        except OSError:
            pass
    most = 0
    while True:
        names = os.listdir(d)
        temporary = sum(n.endswith(".tmp") for n in names)
        most = max(most, temporary) if "run.switch" in names else 0
        if "run.switch" in names and 0 < temporary < most:
            os.kill(os.getpid(), signal.SIGKILL)
threading.Thread(target=watch, args=(sys.argv[2],), daemon=True).start()
train(sys.argv[1], sys.argv[2], 10**6)
"""

def entries(d):
    """Each entry of the killed run's record: target, temporary name, whether the target was renamed."""
    out = []
    try:
        lines = open(os.path.join(d, "run.switch"), "rb").read().decode(errors="replace").splitlines()
    except OSError:
        return out
    if not any(l.startswith("ready ") for l in lines):
        return out
    for m in filter(None, map(ENTRY.match, lines)):
        old_ino, target, form, chars = m.groups()
        temporary = "." + chars + ".tmp" if form == "s" else target + "." + chars + ".tmp"
        there = os.path.join(d, target)
        renamed = not os.path.exists(os.path.join(d, temporary)) and \
            (not os.path.exists(there) or str(os.stat(there).st_ino) != old_ino)
        out.append((target, temporary, renamed))
    return out

for k in range(RELINK_TRIES):
    d = os.path.abspath("killed_%d" % k)
    os.mkdir(d)
    p = subprocess.run([sys.executable, "-c", CHILD, NAME, d], env=ENV, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=60)
    found = entries(d)
    found = [e for e in found if e[0].endswith(".weights")]  # the history is renamed last
    if p.returncode == -signal.SIGKILL and any(r for _, _, r in found) and any(not r for _, _, r in found):
        break
    shutil.rmtree(d)
else:
    fault("harness: no run of %d killed left a ready switch part-way" % RELINK_TRIES)
    mark("end")
    sys.exit(0)
older = os.path.join(d, "older.weights")
games = history_games(d)
if PLACE.endswith("already renamed"):
    target, temporary, _ = [e for e in found if e[2]][0]
    newest = open(os.path.join(d, target), "rb").read()
    older_bytes = reference(NAME, 0)[target]
    open(older, "wb").write(older_bytes)
    os.link(older, os.path.join(d, temporary))
    before = snapshot(d)
    try:
        quiet(lambda: train(NAME, d, 0, model="next", resume_from="run"))
        fault("the next start returned over a second name at " + temporary)
    except RuntimeError as e:
        notes = getattr(e, "__notes__", None) or [""]
        if "its newer file (%s) is still there" % os.path.join(d, temporary) not in notes[0]:
            fault("the next start raised", described(e), notes)
    same(target + " after the refused start", open(os.path.join(d, target), "rb").read(), newest)
    same("the files after the refused start", snapshot(d), before)
else:
    target, temporary, _ = [e for e in found if not e[2]][0]
    os.remove(os.path.join(d, temporary))
    open(older, "wb").write(reference(NAME, 0)[target])
    os.symlink(older, os.path.join(d, temporary))
    before = snapshot(d)
    try:
        quiet(lambda: train(NAME, d, 0, model="next", resume_from="run"))
        fault("the next start returned over a link at " + temporary)
    except RuntimeError as e:
        notes = getattr(e, "__notes__", None) or [""]
        if "(%s) is not a file this switch made" % os.path.join(d, temporary) not in notes[0]:
            fault("the next start raised", described(e), notes)
    same("the files after the refused start", snapshot(d), before)
mark("end")
'''.replace("SWITCH_SOURCE_TEXT", repr(SWITCH_SOURCE))

# A history in place. A regular one that could only be written so (the
# run's link to a file in a directory that refuses new files) is refused
# before the first game. A pipe a program reads, the run killed at random
# moments: the last history the pipe took never names a checkpoint later
# than the networks the next start finds.
HISTORY_IN_PLACE = ("a regular history in a directory that refuses new files",
                    "a pipe history a program reads, killed at random moments")
PIPE_HISTORY_KILLS = 15
HISTORY_IN_PLACE_PROGRAM = SWITCH_PRELUDE + OTHERS_KIT + "PIPE_HISTORY_KILLS = %d\n" % PIPE_HISTORY_KILLS + r'''
NAME, WHAT = sys.argv[1], sys.argv[2]
if WHAT.startswith("a regular history"):
    base = reachable_directory(0o777)
    closed = os.path.join(base, "closed")
    os.mkdir(closed)
    open(os.path.join(closed, "h.csv"), "w").write("kept")
    history = os.path.join(base, "run.history.csv")
    os.symlink(os.path.join(closed, "h.csv"), history)
    if AS_NOBODY:
        os.chown(os.path.join(closed, "h.csv"), NOBODY, NOBODY)
        os.lchown(history, NOBODY, NOBODY)
    os.chmod(closed, 0o555)
    done = subprocess.run(AS_NOBODY + [sys.executable, "-c", RUN_AND_SAY_TEXT, NAME, base], env=ENV,
                          capture_output=True, text=True, timeout=120)
    said = (done.stdout.strip().splitlines() or [done.stderr[-300:]])[-1]
    same("what the run said", said, "Failed to save history: %s %r" % (history, [
        "its directory %s refuses new files, so a failed save would destroy the last checkpoint" % closed]))
    same("the history's file", open(os.path.join(closed, "h.csv")).read(), "kept")
    same("what the run left", sorted(os.listdir(base)), ["closed", "run.history.csv"])
    os.chmod(closed, 0o755)
    mark("end")
    sys.exit(0)
READER = r"""
import os, sys
fd = os.open(sys.argv[1], os.O_RDWR)  # a writer of its own: the pipe never ends, and always has a reader
out = open(sys.argv[2], "wb", buffering=0)
while True:
    out.write(os.read(fd, 1 << 16))
"""
HEADER = b"game,contact_score,elapsed_seconds\n"
rng = random.Random(len(NAME))
for k in range(PIPE_HISTORY_KILLS):
    d = os.path.abspath("run_%d" % k)
    os.mkdir(d)
    history, took = os.path.join(d, "run.history.csv"), os.path.abspath("took_%d" % k)
    os.mkfifo(history)
    reader = subprocess.Popen([sys.executable, "-c", READER, history, took])
    while not os.path.exists(took):
        time.sleep(0.001)
    p = subprocess.Popen([sys.executable, "-c", LONG_RUN_TEXT, NAME, d], env=ENV, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    deadline = time.monotonic() + 20
    while os.path.getsize(took) == 0 and p.poll() is None and time.monotonic() < deadline:
        time.sleep(0.001)
    time.sleep(rng.uniform(0, 0.05))
    p.kill()
    err = p.communicate()[1].decode(errors="replace")
    if p.returncode != -signal.SIGKILL:
        fault("kill %d: the run ended with status %s: %s" % (k, p.returncode, short(err[-400:], 400)))
    try:
        quiet(lambda: train(NAME, d, 0, model="next", resume_from="run"))
    except RuntimeError as e:
        fault("kill %d: the next start raised" % k, described(e), getattr(e, "__notes__", None))
    time.sleep(0.05)
    reader.kill()
    reader.wait()
    # Each history the pipe took is whole (one write of less than a pipe's
    # buffer); its last row names its checkpoint.
    rows = open(took, "rb").read().split(HEADER)[-1].split(b"\n")[:-1]
    last = int(rows[-1].split(b",")[0]) if rows else -1
    networks = {f: open(os.path.join(d, f), "rb").read() for f in os.listdir(d)
                if f.startswith("run") and f.endswith(".weights")}
    held = [g for g in (last, last + 1) if g >= 0 and networks ==
            {f: b for f, b in reference(NAME, g).items() if f in networks}]
    if networks and not held:
        fault("kill %d: the pipe's last history names checkpoint %d, the networks are neither it nor the next"
              % (k, last))
    same("kill %d: left" % k, leftovers(d), [])
    shutil.rmtree(d)
mark("end")
'''.replace("LONG_RUN_TEXT", repr(LONG_RUN)).replace("RUN_AND_SAY_TEXT", repr(RUN_AND_SAY))

# A damaged record beside its run's files in a directory its user may write
# and search but not list (0300): refused in words naming the directory,
# nothing touched; listed again, the next start refuses it naming the
# temporary file, or removes it when there is none.
UNLISTED_WAYS = ("a temporary file there", "no temporary file there")
UNLISTED_PROGRAM = SWITCH_PRELUDE + OTHERS_KIT + r'''
NAME, WHAT = sys.argv[1], sys.argv[2]
base = reachable_directory(0o755)
d = os.path.join(base, "models")
os.mkdir(d)
quiet(lambda: train(NAME, d, 2))
first = "run" + SETS[NAME][1][0] + ".weights"
if WHAT == "a temporary file there":
    open(os.path.join(d, first + ".abcdefgh.tmp"), "wb").write(open(os.path.join(d, first), "rb").read())
open(os.path.join(d, "run.switch"), "wb").write(b"tamrel switch record 3\n4\n")
if AS_NOBODY:
    for f in [d] + [os.path.join(d, n) for n in os.listdir(d)]:
        os.chown(f, NOBODY, NOBODY)
before = snapshot(d)
os.chmod(d, 0o300)
done = subprocess.run(AS_NOBODY + [sys.executable, "-c", RUN_AND_SAY_TEXT, NAME, d], env=ENV, capture_output=True,
                      text=True, timeout=120)
os.chmod(d, 0o755)
said = (done.stdout.strip().splitlines() or [done.stderr[-300:]])[-1]
same("what the run said", said, "Failed to save weights: %s %r" % (os.path.join(d, first), [
    "the record %s does not read whole, and %s cannot be listed to see whether its switch stopped part-way: "
    "Permission denied" % (os.path.join(d, "run.switch"), d)]))
same("the files after the refused start", snapshot(d), before)
mark("end")
'''.replace("RUN_AND_SAY_TEXT", repr(RUN_AND_SAY))

# Without unnamed files the record is written under a temporary name of
# its own first, locked before its first byte, then named and locked
# through its name: a run killed at its k-th lock (as it makes a record:
# its check's, or a checkpoint's) leaves that file. Killed at the file's
# own lock it is empty (a live start's may be so): the next start to the
# run's names (the start that settles its record) names it and leaves it.
# Killed at the lock through the record's name it has bytes: the next
# start removes it, and leaves one checkpoint.
UNNAMED_LOCKS = (1, 2, 3, 6)
UNNAMED_PROGRAM = SWITCH_PRELUDE + SHIM_KIT + r'''
NAME = sys.argv[1]

def said_by(call):
    """What call() prints on the trainers' lines, and what it raised (or None)."""
    saved, said = os.dup(1), os.path.abspath("said")
    out = os.open(said, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.dup2(out, 1)
    try:
        call()
        raised = None
    except RuntimeError as e:
        raised = e
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(out)
    return open(said).read(), raised

for lock in UNNAMED_LOCKS:
    env = shim_env(no_tmpfile=1, kill_at_lock=lock)
    if env is None:
        skip("no C compiler for the fault-injection library")
    d = os.path.abspath("run_%d" % lock)
    os.mkdir(d)
    p = subprocess.run([sys.executable, "-c", LONG_RUN_TEXT, NAME, d], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=60)
    if p.returncode != -signal.SIGKILL:
        fault("lock %d: the run was not killed (status %s)" % (lock, p.returncode))
        continue
    own = [f for f in os.listdir(d) if f.startswith("run.switch.") and f.endswith(".tmp")]
    if not own:
        fault("harness: lock %d: no record's own file left by the kill: %r" % (lock, sorted(os.listdir(d))))
    empty = [f for f in own if os.path.getsize(os.path.join(d, f)) == 0]
    if empty:
        said, raised = said_by(lambda: train(NAME, d, 0, resume_paths=[os.path.join(d, "never.weights")] * 17))
        if raised is None or not str(raised).startswith("Failed to load"):
            fault("lock %d: the start after the kill:" % lock, described(raised))
        for f in empty:
            if "Not removed: " + os.path.join(d, f) + ", an empty record file" not in said:
                fault("lock %d: the empty record file %s was not named: %r" % (lock, f, said[-400:]))
            if not os.path.exists(os.path.join(d, f)):
                fault("lock %d: the empty record file %s was removed" % (lock, f))
            else:
                os.remove(os.path.join(d, f))
    bad = one_checkpoint(NAME, d, "fresh")
    if bad:
        fault("lock %d:" % lock, bad)
    shutil.rmtree(d)
mark("end")
'''.replace("LONG_RUN_TEXT", repr(LONG_RUN)).replace("UNNAMED_LOCKS", repr(UNNAMED_LOCKS))

# A program whose thread trains while its main thread forks workers (each
# sleeps a minute, as a pool's worker might), killed while a switch is
# under way: the next start settles at once, never waiting on a worker.
FORK_KILLS = 8
SWITCH_FORK_PROGRAM = SWITCH_PRELUDE + "FORK_KILLS = %d\n" % FORK_KILLS + r'''
NAME = sys.argv[1]
CHILD = SWITCH_SOURCE_TEXT + r"""
import threading, time
threading.Thread(target=train, args=(sys.argv[1], sys.argv[2], 10**6), daemon=True).start()
pids = open(sys.argv[3], "w")
while True:
    pid = os.fork()
    if pid == 0:
        time.sleep(60)
        os._exit(0)
    pids.write("%d\n" % pid)
    pids.flush()
    time.sleep(0.002)
"""
for k in range(FORK_KILLS):
    d, pids = os.path.abspath("run_%d" % k), os.path.abspath("pids_%d" % k)
    os.mkdir(d)
    p = subprocess.Popen([sys.executable, "-c", CHILD, NAME, d, pids], env=ENV, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and not (os.path.exists(os.path.join(d, "run.history.csv")) and
                                               os.path.exists(os.path.join(d, "run.switch"))):
        pass
    p.kill()
    p.wait()
    began = time.monotonic()
    try:
        done = subprocess.run([sys.executable, "-c", SWITCH_SOURCE_TEXT + "\ntrain(sys.argv[1], sys.argv[2], 0, "
                               "model='next', resume_from='run')", NAME, d], env=ENV, capture_output=True,
                              text=True, timeout=10)
    except subprocess.TimeoutExpired:
        done = None
    for line in open(pids).read().split():
        try:
            os.kill(int(line), signal.SIGKILL)
        except ProcessLookupError:
            pass
    if done is None or "Waiting for another process's switch" in done.stdout:
        fault("kill %d: the next start waited %.1f s on a worker the killed run forked" % (k, time.monotonic() -
                                                                                          began))
        break
    if done.returncode != 0:
        fault("kill %d: the next start failed: %s" % (k, short(done.stderr[-400:], 400)))
    same("kill %d: left" % k, leftovers(d), [])
    shutil.rmtree(d)
mark("end")
'''.replace("SWITCH_SOURCE_TEXT", repr(SWITCH_SOURCE))

# The first rename of checkpoint 1 fails, and so does every truncate (the
# ready line cannot be taken back): the run fails with the rename's reason,
# no record or temporary file is left, every file is checkpoint 0's and the
# history names it. With the record's removal refused too, the failure
# says what is left, and the next start finishes the switch to checkpoint 1.
FIRST_RENAME_WAYS = ("the record removed", "the record's removal refused too")
FIRST_RENAME_PROGRAM = SWITCH_PRELUDE + SHIM_KIT + r'''
import errno
NAME, WHAT = sys.argv[1], sys.argv[2]
renames_0 = len(SETS[NAME][1]) + 1  # checkpoint 0: its networks and its history
settings = dict(fail_rename_at=renames_0 + 1, fail_truncate=1)
if WHAT != "the record removed":
    settings["fail_unlink"] = ".switch"
env = shim_env(**settings)
if env is None:
    skip("no C compiler for the fault-injection library")
d = os.path.abspath("models")
os.mkdir(d)
done = subprocess.run([sys.executable, "-c", RUN_AND_SAY_TEXT, NAME, d], env=env, capture_output=True, text=True,
                      timeout=120)
said = (done.stdout.strip().splitlines() or [done.stderr[-300:]])[-1]
first = os.path.join(d, "run" + SETS[NAME][1][0] + ".weights")
why = os.strerror(errno.EPERM) if WHAT == "the record removed" else os.strerror(errno.EPERM) + (
    "; its ready record %s could not be taken back, so the next run on these files finishes the switch"
    % os.path.join(d, "run.switch"))
same("what the run said", said, "Failed to save weights: %s %r" % (first, [why]))
if WHAT == "the record removed":
    same("left", leftovers(d), [])
    same("the history", history_games(d), [0])
    bad = one_checkpoint(NAME, d, "resumed")
else:
    if "run.switch" not in os.listdir(d):
        fault("the ready record went, though the failure says it stays")
    bad = one_checkpoint(NAME, d, "resumed")
    same("the history once settled", history_games(d), [0, 1])
if bad:
    fault(bad)
mark("end")
'''.replace("RUN_AND_SAY_TEXT", repr(RUN_AND_SAY))


# --------------------------------------------------------------------------
# 22. A batch encoding of millions of boards, which takes seconds: into one
# input a row, of boards given as int32 (twenty million rows, the encoding
# reads the array in place; all but the first and last thousand rows are
# empty boards, which an array of zeros keeps in no memory of its own) or
# as Python ints (two million rows, converted first with the interpreter
# lock kept). On the main thread under SIGINT (Python's handler, one that
# raises): the handler's exception within a second; with a handler that
# does not raise, signalled three times, the whole result. In a daemon
# thread while the main thread exits at three moments: the process ends
# promptly with its own status, and the call never returns into its thread.
ENCODE_FORMS = ("int32 boards", "boards of Python ints")
ENCODE_EXITS = (0.05, 0.5, 1.5)  # seconds into the call
ENCODE_PROGRAM = PRELUDE + r"""
FORM, MODE = sys.argv[1], sys.argv[2]
""" + MODULE_PRELUDE + HANDLED + r"""
import numpy as np
ROWS, EDGE = (20_000_000, 1000) if FORM == "int32 boards" else (2_000_000, 1000)
moves = [m for d1 in range(1, 7) for d2 in range(1, d1 + 1) for m in tc.possible_moves(START, d1, d2)]
real = np.array((moves * (EDGE // len(moves) + 1))[:EDGE], np.int32)
if FORM == "int32 boards":
    boards = np.zeros((ROWS, 26), np.int32)
    boards[:EDGE], boards[-EDGE:] = real, real[::-1]
else:
    boards = np.tile(real.astype(object), (ROWS // EDGE, 1))

def encode():
    return tc.encode_boards_batch(boards, 1)

if MODE == "exit":
    def in_thread():
        try:
            encode()
        finally:
            fault("the call returned into its thread after the exit began")

    threading.Thread(target=in_thread, daemon=True).start()
    mark("start", now())
    time.sleep(float(sys.argv[3]))
    mark("exiting", now())
    sys.exit(3)
elif MODE == "a handler that does not raise":
    import subprocess
    ran = []
    signal.signal(signal.SIGINT, lambda signum, frame: ran.append(time.monotonic()))
    # Sent from another process: while the call keeps the lock (converting
    # Python ints), no other thread of this one runs.
    sender = subprocess.Popen(["sh", "-c", "for i in 1 2 3; do sleep 0.3; kill -INT %d; done" % os.getpid()])
    began = time.monotonic()
    got = encode()
    took = time.monotonic() - began
    sender.wait()
    head = tc.encode_boards_batch(boards[:EDGE], 1)
    same("the result's shape", got.shape, (ROWS, 1))
    same("the first rows", bool((got[:EDGE] == head).all()), True)
    if FORM == "int32 boards":
        empty = tc.encode_boards_batch(np.zeros((1, 26), np.int32), 1)[0, 0]
        same("the last rows", bool((got[-EDGE:] == head[::-1]).all()), True)
        same("the rows between", bool((got[EDGE:-EDGE] == empty).all()), True)
    else:
        same("every row", bool((got.reshape(-1, EDGE) == head.reshape(1, EDGE)).all()), True)
    if len(ran) < 3 and took > 1.5:
        fault("the handler ran", len(ran), "times in a call of %.1f s signalled three times" % took)
    mark("end")
else:
    interrupted_call(encode)
    mark("end")
"""

# --------------------------------------------------------------------------
# 23. The targets or the boards (or both) of supervised_train written by
# another thread of the program after the call has checked them: while
# the run reads its starting weights from a FIFO (the thread's open of it
# returns once the run has it open, after the checks), between the first
# epoch and the second (the run held in the write of its first epoch's line
# to a full pipe, which /proc shows), or all through the run from the
# starting weights on (a write every millisecond). Targets of NaN, an
# infinity, numbers beyond [0, 1] or random bit patterns, boards of random
# 32-bit counts: the run gives the files and best score of the same run on
# the untouched arrays, and every file it names loads.
TARGET_VALUES = ("NaN", "infinity", "2.0", "-1.0", "random bit patterns")
TARGET_WHEN = ("while the starting weights are read", "between the first epoch and the second",
               "all through the run")
TARGET_RUNS = (("196 inputs", 196, False), ("244 inputs with a benchmark", 244, True))
TARGET_ARRAYS = ("the targets", "the boards", "the targets and the boards")
SUPERVISED_ARRAYS_PROGRAM = PRELUDE + MODULE_PRELUDE + TRAINER_KIT + r"""
import numpy as np
VALUE, WHEN, INPUTS, BENCH, ARRAYS = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "True", sys.argv[5]
rng = np.random.default_rng(11)
moves = [m for d1 in range(1, 7) for d2 in range(1, d1 + 1) for m in tc.possible_moves(START, d1, d2)]
B = np.array(moves[:60], np.int32)
T = rng.random((len(B), 5), dtype=np.float32)
# Epochs enough that writes all through the run land among them.
ARGS = dict(n_hidden=3, n_inputs=INPUTS, epochs=40, print_interval=1, alpha=0.1, seed=3,
            benchmark_scenarios=plays(3) if BENCH else None)
START_FILE = os.path.abspath("start.weights")
assert tc.NeuralNetwork(3, INPUTS, 0.1, 8).save_weights(START_FILE)
os.mkdir("untouched")
os.mkdir("touched")
want = quiet(lambda: tc.supervised_train(B, T.copy(), weights_path=START_FILE,
                                         save_path=os.path.abspath("untouched/w"), **ARGS))

def garbage(shape):
    if VALUE == "random bit patterns":
        return rng.integers(0, 2**32, size=shape, dtype=np.uint32).view(np.float32)
    return np.full(shape, {"NaN": np.nan, "infinity": np.inf}.get(VALUE, float(VALUE)), np.float32)

boards, targets = B.copy(), T.copy()
written, done = [], threading.Event()

def write():
    if ARRAYS != "the boards":
        targets[:] = garbage(targets.shape)
    if ARRAYS != "the targets":
        boards[:] = rng.integers(-2**31, 2**31, size=boards.shape, dtype=np.int64).astype(np.int32)
    written.append(time.monotonic())

saved = os.dup(1)
reader, writer = os.pipe()
if WHEN == "between the first epoch and the second":
    # A full pipe as standard output: the run stops in the write of its
    # first epoch's line.
    os.set_blocking(writer, False)
    for size in (4096, 1):  # writes of up to 4096 bytes go whole or not at all
        try:
            while True:
                os.write(writer, b"x" * size)
        except BlockingIOError:
            pass
    os.set_blocking(writer, True)
fifo = os.path.abspath("start.fifo")
os.mkfifo(fifo)

def in_the_epochs_write():
    # write(1, ...) on the main thread: the first epoch's line.
    calls = "/proc/self/task/%d/syscall" % threading.main_thread().native_id
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if open(calls).read().startswith("1 0x1 "):
            return True
        time.sleep(0.001)
    return False

def writer_thread():
    with open(fifo, "wb") as f:  # returns once the run has it open: past its checks
        if WHEN == "while the starting weights are read":
            write()
        f.write(open(START_FILE, "rb").read())
    if WHEN == "between the first epoch and the second":
        if in_the_epochs_write():
            write()
    elif WHEN == "all through the run":
        while not done.is_set():
            write()
            time.sleep(0.001)
    while os.read(reader, 1 << 16):  # lets the run's lines through
        pass

t = threading.Thread(target=writer_thread, daemon=True)
t.start()
os.dup2(writer, 1)
try:
    got = tc.supervised_train(boards, targets, weights_path=fifo, save_path=os.path.abspath("touched/w"), **ARGS)
except BaseException as e:
    got = e
finally:
    during = len(written)
    os.dup2(saved, 1)
    done.set()
if isinstance(got, BaseException):
    fault("the run raised", described(got))
elif not during or (WHEN == "all through the run" and during < 3):
    fault("harness: the thread wrote the arrays", during, "times during the run")
else:
    same("the best score and epochs", (got["best_score"], got["epochs"]), (want["best_score"], want["epochs"]))
    for key in ("weights_path", "best_weights_path"):
        if (key in got) != (key in want):
            fault("the result names", key, "in one run only")
        elif key in got:
            same("whether " + got[key] + " loads", tc.NeuralNetwork(3, INPUTS).load_weights(got[key]), True)
            same("the bytes of " + got[key], open(got[key], "rb").read() == open(want[key], "rb").read(), True)
mark("end")
"""
# A run of one game (checkpoints 0 and 1) in a program of its own
# (sys.argv[1] the trainer, sys.argv[2] its directory), and the kit that
# counts the calls of its last switch (a traced run of the fault-injection
# library) and kills a run before one of them.
ONE_GAME = SWITCH_SOURCE + "\ntrain(sys.argv[1], sys.argv[2], 1)\n"
KILL_KIT = r'''
import re

def counted_env(**settings):
    env = shim_env(**settings)
    if env is None:
        skip("no C compiler for the fault-injection library")
    env["PYTHONDONTWRITEBYTECODE"] = "1"  # no file of the interpreter's own among the counted calls
    return env

def last_switch(name):
    """The calls that change a file in the last switch of a run of one game, as (number, call, name): from
    the one after the removal of checkpoint 0's record to that of checkpoint 1's."""
    d, trace = os.path.abspath("traced"), os.path.abspath("trace")
    os.mkdir(d)
    done = subprocess.run([sys.executable, "-c", ONE_GAME_TEXT, name, d], env=counted_env(trace=trace),
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=120)
    if done.returncode != 0:
        fault("harness: the traced run failed: " + short(done.stderr[-400:], 400))
        mark("end")
        sys.exit(0)
    calls = [(int(k), c, n) for k, c, n in (l.split(" ", 2) for l in open(trace).read().splitlines())]
    ends = [k for k, c, n in calls if c == "unlinkat" and n == "run.switch"]
    return [(k, c, n) for k, c, n in calls if ends[-2] < k <= ends[-1]]

def killed_at(name, k, d):
    """A run of one game into the new directory d, killed before its k-th counted call: whether it was."""
    os.mkdir(d)
    done = subprocess.run([sys.executable, "-c", ONE_GAME_TEXT, name, d], env=counted_env(kill_at_call=k),
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=120)
    if done.returncode != -signal.SIGKILL:
        fault("harness: the run to be killed before call %d ended with status %s: %s" %
              (k, done.returncode, short(done.stderr[-400:], 400)))
    return done.returncode == -signal.SIGKILL

def networks(d):
    return {f: open(os.path.join(d, f), "rb").read() for f in os.listdir(d)
            if f.startswith("run") and (f.endswith(".weights") or f.endswith(".weights.best"))}

ADVICE = re.compile(r"; remove the record(?: and (.*?))?(?:, and move the director(?:y|ies) (.*) elsewhere,)? "
                    r"to keep the files as they are$")

def followed(refused, d, first, label):
    """Follows to the letter the advice of a start in d that refused (raising for its file `first`): the record
    and the files it names removed, the directories it names moved away. Whether it gave advice (else a fault)."""
    note = (getattr(refused, "__notes__", None) or [""])[0]
    advice = ADVICE.search(note)
    if str(refused) != "Failed to save weights: " + first or not advice or os.path.join(d, "run.switch") not in note:
        fault(label + ": refused without advice:", described(refused), note)
        return False
    os.remove(os.path.join(d, "run.switch"))
    for f in re.split(r", | and ", advice.group(1)) if advice.group(1) else []:
        os.remove(f)
    for f in re.split(r", | and ", advice.group(2)) if advice.group(2) else []:
        os.rename(f, os.path.abspath("moved_%d" % time.monotonic_ns()))
    return True

def next_start(name, d, label):
    """The next start to the run's names in d (it settles, then stops at a resume file it cannot load): None
    where it settled, or its refusal."""
    try:
        quiet(lambda: train(name, d, 0, resume_paths=[os.path.join(d, "never.weights")] * 17))
        fault(label + ": the start returned, resuming from a missing file")
    except RuntimeError as e:
        if not str(e).startswith("Failed to load") or getattr(e, "__notes__", None) != ["no such file"]:
            return e
    return None

def judge_refusal(name, refused, d, pending, before, label):
    """A start's refusal in d: it names every file of `pending`, touched nothing (d as `before`), and with its
    advice followed a fresh run leaves its own files and nothing else."""
    note = (getattr(refused, "__notes__", None) or [""])[0]
    for f in pending:
        if os.path.join(d, f) not in note:
            fault(label + ": the refusal does not name " + f + ":", note)
    same(label + ": the files after the refusal", snapshot(d), before)
    if not followed(refused, d, os.path.join(d, "run" + SETS[name][1][0] + ".weights"), label):
        return
    try:
        quiet(lambda: train(name, d, 1))
        same(label + ": the files after a fresh run", sorted(os.listdir(d)),
             sorted(list(reference(name, 1)) + ["run.history.csv"]))
    except RuntimeError as e:
        fault(label + ": the fresh run after it raised", described(e), getattr(e, "__notes__", None))
'''.replace("ONE_GAME_TEXT", repr(ONE_GAME))

# Without unnamed files a run makes its record under a temporary name of
# its own, then locks it: a second start on the run's names (one that
# settles, then stops at a resume file it cannot load) meets it held before
# each call of that making (the file made, its mode, its lock, its bytes,
# their sync, its name, the temporary name's removal), of the check's
# record and of checkpoint 0's. Its settling removes its user's such files
# that no process holds locked: the run goes on all the same and leaves
# one checkpoint, and the second start says only why it stopped.
RECORD_CALLS = ("openat", "fchmod", "flock", "write", "fdatasync", "linkat", "unlinkat")
RECORD_TURNS = (1, 2)
SECOND_START = SWITCH_SOURCE + r"""
try:
    train(sys.argv[1], sys.argv[2], 0, resume_paths=[os.path.join(sys.argv[2], "never.weights")] * 17)
    print("returned")
except RuntimeError as e:
    print(e, getattr(e, "__notes__", []))
"""
RECORD_RACE_PROGRAM = SWITCH_PRELUDE + SHIM_KIT + "RECORD_CALLS, RECORD_TURNS = %r, %r\n" % (RECORD_CALLS, RECORD_TURNS) + r'''
NAME = sys.argv[1]
for turn in RECORD_TURNS:
    for call in RECORD_CALLS:
        what = "%s of record %d" % (call, turn)
        d = os.path.abspath("run_%s_%d" % (call, turn))
        pause = d + ".pause"
        os.mkdir(d)
        env = shim_env(no_tmpfile=1, record="run.switch.", pause_call=call, pause_turn=turn, pause_file=pause)
        if env is None:
            skip("no C compiler for the fault-injection library")
        live = subprocess.Popen([sys.executable, "-c", RUN_AND_SAY_TEXT, NAME, d], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60
        while not os.path.exists(pause + ".paused") and live.poll() is None and time.monotonic() < deadline:
            time.sleep(0.002)
        if not os.path.exists(pause + ".paused"):
            live.kill()
            out, err = live.communicate()
            fault("harness: %s: the run never came to it: %s" % (what, short(out[-200:] + err[-300:], 500)))
            continue
        second = subprocess.Popen([sys.executable, "-c", SECOND_START_TEXT, NAME, d], env=ENV,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            # Once the record has its name the second start waits for the run.
            second.wait(timeout=1.5 if call == "unlinkat" else 60)
        except subprocess.TimeoutExpired:
            pass
        open(pause + ".go", "w").close()
        said, err = second.communicate(timeout=120)
        ran, run_err = live.communicate(timeout=120)
        ran = ran.strip().splitlines()
        if ran[-1:] != ["returned"]:
            fault("%s: the run said %s" % (what, short((ran[-1:] or [run_err[-300:]])[0], 400)))
        said = said.strip().splitlines()
        if not said or not said[-1].startswith("Failed to load") or not said[-1].endswith("['no such file']"):
            fault("%s: the second start said %s" % (what, short((said[-1:] or [err[-300:]])[0], 400)))
        bad = one_checkpoint(NAME, d, "fresh")
        if bad:
            fault(what + ":", bad)
        shutil.rmtree(d)
mark("end")
'''.replace("RUN_AND_SAY_TEXT", repr(RUN_AND_SAY)).replace("SECOND_START_TEXT", repr(SECOND_START))

# A run of one game killed before each call that changes a file in its
# last switch, its directory then snapshotted with hard links (cp -al, as
# backup tools do), so that every pending file has a second name: the next
# start settles the directory, and another the snapshot, each leaving one
# checkpoint (the same) and nothing of the switch.
SNAPSHOT_PROGRAM = SWITCH_PRELUDE + SHIM_KIT + KILL_KIT + r'''
NAME = sys.argv[1]
for n, (k, call, name) in enumerate(last_switch(NAME)):
    what = "killed before call %d (%s %s)" % (k, call, name)
    d = os.path.abspath("run_%d" % k)
    if not killed_at(NAME, k, d):
        continue
    snapshot = d + "_snapshot"
    subprocess.run(["cp", "-al", d, snapshot], check=True)
    for where in (d, snapshot):
        bad = one_checkpoint(NAME, where, "resumed" if n % 2 == 0 else "fresh")
        if bad:
            fault("%s, %s:" % (what, "the snapshot" if where == snapshot else "the directory"), bad)
    if networks(d) != networks(snapshot):
        fault(what + ": the directory and its snapshot settled to different networks")
    shutil.rmtree(d)
    shutil.rmtree(snapshot)
mark("end")
'''

# A run of one game killed at points of its last switch (a temporary file
# made, the record ready, one network renamed, all but the history), its
# directory then met by what its user or another may do: every start that
# refuses names every file at the record's temporary names, and with its
# advice followed to the letter a fresh run to the names runs and leaves
# its own checkpoint's files and nothing else.
DISTURBANCES = ("the record damaged", "a pending file lost", "a link at a pending file's name",
                "a directory at a pending file's name", "another user's file at a pending file's name",
                "a target made anew")
ADVICE_PROGRAM = SWITCH_PRELUDE + SHIM_KIT + KILL_KIT + "DISTURBANCES = %r\n" % (DISTURBANCES,) + r'''
import re
NAME = sys.argv[1]
FIRST = "run" + SETS[NAME][1][0] + ".weights"
points = last_switch(NAME)
made = [k for k, c, n in points if c == "openat"]
renames = [k for k, c, n in points if c == "renameat"]
planned = made[1]  # one temporary file made, the record not yet ready
chosen = sorted({planned, renames[0], renames[1], renames[-1]})

def disturb(d, what, pending):
    """Does what to d: the name it left at a temporary name (None: none), or False where it does not apply."""
    if what == "the record damaged":
        record = os.path.join(d, "run.switch")
        if not os.path.exists(record):
            return False
        data = open(record, "rb").read()
        open(record, "wb").write(data[:len(data) // 2])
        return None
    if not pending:
        return False
    name = pending[0]
    path = os.path.join(d, name)
    target = name[:-len(".abcdefgh.tmp")]
    if what == "a target made anew":
        shutil.copy(os.path.join(d, target), os.path.join(d, "copy"))
        os.replace(os.path.join(d, "copy"), os.path.join(d, target))
        return None
    os.remove(path)
    if what == "a link at a pending file's name":
        os.symlink(target, path)
    elif what == "a directory at a pending file's name":
        os.mkdir(path)
    elif what.startswith("another user's"):
        open(path, "wb").write(b"theirs")
        os.chown(path, 65534, 65534)
    return None if what == "a pending file lost" else name

skipped, refusals = 0, 0
for k in chosen:
    for w, what in enumerate(DISTURBANCES):
        if what == "a target made anew" and k != planned:
            continue
        if what.startswith("another user's") and os.geteuid() != 0:
            skipped += 1
            continue
        label = "killed before call %d, %s" % (k, what)
        d = os.path.abspath("run_%d_%d" % (k, w))
        if not killed_at(NAME, k, d):
            continue
        pending = sorted(f for f in os.listdir(d) if f.endswith(".tmp") and not f.startswith("run.switch."))
        planted = disturb(d, what, pending)
        if planted is False:
            shutil.rmtree(d)
            continue
        try:
            quiet(lambda: train(NAME, d, 0))
            refused = None
        except RuntimeError as e:
            refused = e
        if refused is not None:
            if not followed(refused, d, os.path.join(d, FIRST), label):
                shutil.rmtree(d)
                continue
            refusals += 1
        try:
            quiet(lambda: train(NAME, d, 1))
        except RuntimeError as e:
            fault(label + ": the fresh run after it raised", described(e), getattr(e, "__notes__", None))
            shutil.rmtree(d)
            continue
        # What a start that did not refuse left at a temporary name is not the switch's, and stays.
        left = sorted(f for f in os.listdir(d) if refused is not None or f != planted)
        same(label + ": the files after a fresh run", left, sorted(list(reference(NAME, 1)) + ["run.history.csv"]))
        if networks(d) != reference(NAME, 1):
            fault(label + ": the networks are not the fresh run's checkpoint")
        shutil.rmtree(d)
if refusals == 0:
    fault("harness: no start refused")
if skipped:
    mark("note: %d cases with another user's file skipped: giving a file to another user needs root" % skipped)
mark("end")
'''


# A run of one game killed before each call that changes a file in its
# last switch, its directory then copied with cp -a (every file of the copy
# a new one, as rsync -a or a tar extract makes them): the next start in the
# copy leaves one checkpoint and nothing of the switch, or refuses in words
# naming the record and every file at its temporary names, touching
# nothing, and with its advice followed a fresh run leaves its own files;
# the directory copied settles to one checkpoint as before.
COPIED_SWITCH_PROGRAM = SWITCH_PRELUDE + SHIM_KIT + KILL_KIT + r"""
NAME = sys.argv[1]
refusals = 0
for n, (k, call, name) in enumerate(last_switch(NAME)):
    what = "killed before call %d (%s %s)" % (k, call, name)
    d = os.path.abspath("run_%d" % k)
    if not killed_at(NAME, k, d):
        continue
    copy = d + "_copy"
    subprocess.run(["cp", "-a", d, copy], check=True)
    pending = sorted(f for f in os.listdir(copy) if f.endswith(".tmp") and not f.startswith("run.switch."))
    before = snapshot(copy)
    refused = next_start(NAME, copy, what + ", the copy")
    if refused is None:
        bad = one_checkpoint(NAME, copy, "fresh")
        if bad:
            fault(what + ", the copy:", bad)
    else:
        refusals += 1
        judge_refusal(NAME, refused, copy, pending, before, what + ", the copy")
    bad = one_checkpoint(NAME, d, "fresh" if n % 2 else "resumed")
    if bad:
        fault(what + ", the directory copied:", bad)
    shutil.rmtree(d)
    shutil.rmtree(copy)
if refusals == 0:
    fault("harness: no start in a copy refused")
mark("end")
"""

# A run killed at points of its last switch (a temporary file made, the
# record ready, one network renamed, all but the history); then, at the
# name of a pending file whose bytes are its target's (a network that did
# not change between the two checkpoints), what a deduplicating tool such
# as hardlink makes (the pending name a second name of its target, or the
# target a second name of the pending file), or a directory. The next
# start settles, leaving one checkpoint and nothing at a temporary name, or
# refuses in words naming every file at the record's temporary names (a
# directory to move away), touching nothing, and with its advice followed a
# fresh run leaves its own files and nothing else.
PENDING_NAMES = ("the pending name linked to its target", "the target linked to the pending file",
                 "a directory at the pending name")
PENDING_NAMES_PROGRAM = SWITCH_PRELUDE + SHIM_KIT + KILL_KIT + "PENDING_NAMES = %r\n" % (PENDING_NAMES,) + r"""
NAME = sys.argv[1]
points = last_switch(NAME)
made = [k for k, c, n in points if c == "openat"]
renames = [k for k, c, n in points if c == "renameat"]
chosen = sorted({made[1], renames[0], renames[1], renames[-1]})
ran = 0
for k in chosen:
    for w, way in enumerate(PENDING_NAMES):
        label = "killed before call %d, %s" % (k, way)
        d = os.path.abspath("run_%d_%d" % (k, w))
        if not killed_at(NAME, k, d):
            continue
        pending = sorted(f for f in os.listdir(d) if f.endswith(".tmp") and not f.startswith("run.switch."))
        unchanged = [f for f in pending if f.count(".") == 3 and os.path.exists(os.path.join(d, f[:-13])) and
                     open(os.path.join(d, f), "rb").read() == open(os.path.join(d, f[:-13]), "rb").read()]
        picked = (pending if way.startswith("a directory") else unchanged)[:1]
        if not picked:
            shutil.rmtree(d)
            continue
        ran += 1
        tmp = os.path.join(d, picked[0])
        target = tmp[:-13]
        os.remove(tmp)
        if way.startswith("a directory"):
            os.mkdir(tmp)
        elif way == "the pending name linked to its target":
            os.link(target, tmp)
        else:
            os.link(target, tmp)  # the pending file's bytes are the target's: the target keeps them
            os.remove(target)
            os.link(tmp, target)
        before = snapshot(d)
        refused = next_start(NAME, d, label)
        if refused is None:
            left = [f for f in leftovers(d) if not (way.startswith("a directory") and f == picked[0])]
            if left:
                fault(label + ": left after the next start:", left)
            if way.startswith("a directory"):
                os.rmdir(tmp)  # no file the switch made: it stays where a switch is undone
            bad = one_checkpoint(NAME, d, "fresh")
            if bad:
                fault(label + ":", bad)
        else:
            note = (getattr(refused, "__notes__", None) or [""])[0]
            if way.startswith("a directory") and "move the directory " + tmp not in note:
                fault(label + ": the refusal does not say to move the directory away:", note)
            judge_refusal(NAME, refused, d, pending, before, label)
        shutil.rmtree(d)
if ran == 0:
    fault("harness: no kill left a pending file whose bytes are its target's")
mark("end")
"""

# A run of N games (sys.argv[3]) into sys.argv[2], in a program of its own,
# which prints "returned" or the error and its notes.
RUN_GAMES_AND_SAY = SWITCH_SOURCE + r"""
try:
    train(sys.argv[1], sys.argv[2], int(sys.argv[3]))
    print("returned")
except RuntimeError as e:
    print(e, getattr(e, "__notes__", []))
"""

# Another user's locks: while a run trains (a checkpoint every game, with
# unnamed files and, through the fault-injection library, without them),
# another user who may read its directory holds an exclusive lock of the
# directory and of every file there they can open, taken again as files
# appear. Nothing of theirs holds the run: it ends as alone, never saying
# it waits, and leaves one checkpoint.
OTHERS_LOCKS_WAYS = ("with unnamed files", "without unnamed files")
OTHERS_LOCKS_GAMES = 30
HELD_FOR = 40  # seconds after which the run counts as held (alone it takes a few)
OTHERS_LOCKS_PROGRAM = SWITCH_PRELUDE + SHIM_KIT + OTHERS_KIT + "OTHERS_LOCKS_GAMES, HELD_FOR = %d, %d\n" % (
    OTHERS_LOCKS_GAMES, HELD_FOR) + r"""
NAME, WAY = sys.argv[1], sys.argv[2]
needs_root()
LOCKER = r'''
import fcntl, os, sys, time
d, held, done = sys.argv[1], {}, sys.argv[2]
while not os.path.exists(done):
    for name in ["."] + os.listdir(d):
        path = os.path.join(d, name)
        if path in held:
            continue
        try:
            fd = os.open(path, os.O_RDONLY)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            held[path] = fd
        except OSError:
            os.close(fd)
        if path.endswith("/.") and path in held:
            print("held", flush=True)
    time.sleep(0.001)
print(len(held), flush=True)
'''
env = ENV if WAY == "with unnamed files" else shim_env(no_tmpfile=1)
if env is None:
    skip("no C compiler for the fault-injection library")
home = reachable_directory(0o755)
d = os.path.join(home, "models")
os.mkdir(d)
os.chmod(d, 0o755)
done = os.path.join(home, "done")
locker = subprocess.Popen(AS_NOBODY + [sys.executable, "-c", LOCKER, d, done], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
if locker.stdout.readline().strip() != "held":
    fault("harness: the other user could not lock the directory: " + locker.stderr.read()[-300:])
run = subprocess.Popen([sys.executable, "-c", RUN_GAMES_AND_SAY_TEXT, NAME, d, str(OTHERS_LOCKS_GAMES)], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
try:
    out, err = run.communicate(timeout=HELD_FOR)
except subprocess.TimeoutExpired:
    run.kill()
    out, err = run.communicate()
    fault("the run was held by another user's locks for %d s: %s" % (HELD_FOR, short(out[-300:], 300)))
open(done, "w").close()
held = locker.communicate(timeout=30)[0].split()[-1:]
lines = out.splitlines()
if lines[-1:] != ["returned"]:
    fault("the run said", short((lines[-1:] or [err[-300:]])[0], 400))
waits = [l for l in lines if l.startswith("Waiting")]
if waits:
    fault("the run said it waited:", waits[0])
if not held or int(held[0]) < 3:
    fault("harness: the other user held only %s locks" % held)
bad = one_checkpoint(NAME, d, "fresh")
if bad:
    fault(bad)
mark("end")
""".replace("RUN_GAMES_AND_SAY_TEXT", repr(RUN_GAMES_AND_SAY))

# Second starts in a FUSE view (bindfs) of a run's directory while the run
# trains in that view with a checkpoint every game: each start to the
# run's names (one that settles, then stops at a resume file it cannot
# load) waits for any switch under way and says only why it stopped, the
# run ends as alone, and one checkpoint is left. Skipped where no FUSE view
# can be mounted.
FUSE_GAMES = 120
FUSE_SECOND_STARTS = 12
FUSE_START_PROGRAM = SWITCH_PRELUDE + SHIM_KIT + "FUSE_GAMES, FUSE_SECOND_STARTS = %d, %d\n" % (
    FUSE_GAMES, FUSE_SECOND_STARTS) + r"""
import atexit
NAME = sys.argv[1]
source, view = os.path.abspath("source"), os.path.abspath("view")
os.mkdir(source)
os.mkdir(view)
if not os.path.exists("/dev/fuse") or shutil.which("bindfs") is None:
    skip("no FUSE view can be mounted here (no /dev/fuse, or no bindfs)")
mounted = subprocess.run(["bindfs", source, view], capture_output=True, text=True)
if mounted.returncode != 0:
    skip("no FUSE view can be mounted here: " + short(mounted.stderr, 200))

def unmount():
    for command in (["fusermount", "-u", view], ["umount", view]):
        if shutil.which(command[0]) and subprocess.run(command, capture_output=True).returncode == 0:
            return

atexit.register(unmount)
live = subprocess.Popen([sys.executable, "-c", RUN_GAMES_AND_SAY_TEXT, NAME, view, str(FUSE_GAMES)], env=ENV,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
deadline = time.monotonic() + 30
while not os.path.exists(os.path.join(source, "run.history.csv")) and live.poll() is None and \
        time.monotonic() < deadline:
    time.sleep(0.005)
starts = 0
while live.poll() is None and starts < FUSE_SECOND_STARTS:
    starts += 1
    second = subprocess.run([sys.executable, "-c", SECOND_START_TEXT, NAME, view], env=ENV, capture_output=True,
                            text=True, timeout=60)
    said = second.stdout.strip().splitlines()
    if not said or not said[-1].startswith("Failed to load") or not said[-1].endswith("['no such file']"):
        fault("second start %d said %s" % (starts, short((said[-1:] or [second.stderr[-300:]])[0], 400)))
out, err = live.communicate(timeout=120)
lines = out.strip().splitlines()
if lines[-1:] != ["returned"]:
    fault("the live run said %s" % short((lines[-1:] or [err[-300:]])[0], 400))
if starts < 3:
    fault("harness: only %d second starts met the live run" % starts)
bad = one_checkpoint(NAME, view, "fresh")
if bad:
    fault(bad)
mark("end")
""".replace("RUN_GAMES_AND_SAY_TEXT", repr(RUN_GAMES_AND_SAY)).replace("SECOND_START_TEXT", repr(SECOND_START))


# --------------------------------------------------------------------------
# 24. The first call of a process that makes or reads NumPy arrays, made
# after the exit began: on a daemon thread alive at the exit (it waits for
# an exit handler that runs after the module's hook) or on a thread such a
# handler starts; NumPy imported before the exit or never. The handler
# waits for the call's answer and the program judges it by the exit rule
# (short work answers, long work never returns on a thread alive at the
# exit and raises "work stopped" on one started since, and a call that
# would have to load NumPy's interface raises in words), or the handler
# does not wait and the interpreter finalizes meanwhile: the program must
# end promptly with its own status, never a crash.
FIRST_ARRAY_CALLS = {  # name: (short work, needs NumPy's interface)
    "compute_tesauro_inputs": (True, True), "compute_extended_contact_inputs": (True, True),
    "classify_game_plans_batch": (True, True), "classify_game_plan_pairs_batch": (True, True),
    "encode_boards_batch": (False, True), "supervised_train": (False, True), "cuda_supervised_train": (False, True),
    "cuda_supervised_train_preencoded": (False, True), "pip_counts of a NumPy row": (True, False),
    "batch_evaluate_positions of NumPy rows": (False, False), "batch_evaluate_post_move of NumPy rows": (False, False),
    "batch_checker_play of NumPy rows": (False, False),
}
FIRST_ARRAY_WHERE = ("a daemon thread alive at the exit", "a thread an exit handler starts")
# The calls by name (the module imported as tc; NumPy as np where a call gives rows).
FIRST_ARRAY_TABLE = r"""
ONE_PLY = tc.GamePlanStrategy(*P5, *H5)
SEARCH = tc.create_multipy_5nn(*P5, *H5, n_plies=1)
TARGETS = [[0.5] * 5] * 2
TRAINING = dict(n_hidden=4, epochs=1, print_interval=10**6)
CALLS = {
    "compute_tesauro_inputs": lambda: tc.compute_tesauro_inputs(START),
    "compute_extended_contact_inputs": lambda: tc.compute_extended_contact_inputs(START),
    "classify_game_plans_batch": lambda: tc.classify_game_plans_batch([START, RACE]),
    "classify_game_plan_pairs_batch": lambda: tc.classify_game_plan_pairs_batch([START, RACE]),
    "encode_boards_batch": lambda: tc.encode_boards_batch([START, RACE]),
    "supervised_train": lambda: tc.supervised_train([START, RACE], TARGETS, **TRAINING),
    "cuda_supervised_train": lambda: tc.cuda_supervised_train([START, RACE], TARGETS, **TRAINING),
    "cuda_supervised_train_preencoded": lambda: tc.cuda_supervised_train_preencoded([[0.0] * 196] * 2, TARGETS,
                                                                                     **TRAINING),
    "pip_counts of a NumPy row": lambda: tc.pip_counts(np.array(START)),
    "batch_evaluate_positions of NumPy rows": lambda: tc.batch_evaluate_positions(
        [(np.array(START), 1, CENTERED), (np.array(RACE, np.int16), 2, CENTERED)], ONE_PLY),
    "batch_evaluate_post_move of NumPy rows": lambda: tc.batch_evaluate_post_move(
        [(np.array(AFTER), CENTERED), (np.array(RACE, np.int8), CENTERED)], SEARCH),
    "batch_checker_play of NumPy rows": lambda: tc.batch_checker_play(
        [dict(board=np.array(START), die1=3, die2=1, cube_value=1, cube_owner=CENTERED)], ONE_PLY, n_threads=1),
}
"""
FIRST_ARRAY_PROGRAM = PRELUDE + r"""
import atexit
WHAT, WHERE, NUMPY, WAITS = sys.argv[1], sys.argv[2], sys.argv[3] == "imported", sys.argv[4] == "waits"
SHORT, NEEDS = json.loads(sys.argv[5])
LATE = []
atexit.register(lambda: [f() for f in LATE])  # before the import: runs after the module's hook
""" + MODULE_PRELUDE + r"""
if NUMPY:
    import numpy as np
NO_NUMPY = "NumPy arrays unavailable: the process is exiting, and NumPy was not imported before the exit began"
STOPPED = "work stopped: the process is exiting"
""" + FIRST_ARRAY_TABLE + r"""
go, done = threading.Event(), threading.Event()
outcome = []

def call():
    go.wait()
    try:
        CALLS[WHAT]()
        outcome.append("answered")
    except RuntimeError as e:
        outcome.append(str(e))
    done.set()

def late():
    if WHERE == "a daemon thread alive at the exit":
        go.set()
    else:
        threading.Thread(target=call, daemon=True).start()
    if not WAITS:
        return
    if NEEDS and not NUMPY:
        want = NO_NUMPY
    elif SHORT:
        want = "answered"
    else:
        want = None if WHERE == "a daemon thread alive at the exit" else STOPPED
    if want is None:
        if done.wait(1.0):
            fault("long work started after the exit began, on a thread alive then, came back:", outcome)
    elif not done.wait(30):
        fault("no answer within 30 s, where", want, "was due")
    elif outcome != [want]:
        fault("the call ended with", outcome, "where", want, "was due")
    mark("end")

if WHERE == "a daemon thread alive at the exit":
    threading.Thread(target=call, daemon=True).start()
else:
    go.set()
LATE.append(late)
mark("exiting", now())
sys.exit(3)
"""

# A first array call whose load of the interface (NumPy's import, held up
# here running Python code) is in flight when the program exits, made by
# eight daemon threads at once; the main thread runs Python code as the
# interpreter finalizes (an object's __del__), where a thread still waiting
# for the lock would be ended. The exit waits for each load as for a call
# in flight: the program ends promptly with its own status, never a crash.
FIRST_ARRAY_IN_FLIGHT_PROGRAM = PRELUDE + r"""
WHAT, ENDING = sys.argv[1], sys.argv[2]
importing = threading.Event()

class SlowImport:
    def find_spec(self, name, path=None, target=None):
        if name == "numpy":
            importing.set()
            begun = time.monotonic()
            while time.monotonic() - begun < 0.2:
                pass
        return None

class BusyAtTheEnd:
    def __del__(self):
        begun = time.monotonic()
        while time.monotonic() - begun < 0.05:
            pass

sys.meta_path.insert(0, SlowImport())
busy = BusyAtTheEnd()
""" + MODULE_PRELUDE + FIRST_ARRAY_TABLE + r"""

def call():
    try:
        CALLS[WHAT]()
    except BaseException:
        pass  # whatever a call answers before the exit began; after it, nothing comes back

for _ in range(8):
    threading.Thread(target=call, daemon=True).start()
if not importing.wait(30):
    fault("harness: NumPy's import never began")
""" + EXIT_BY_ENDING

# A child forked while another thread imports NumPy (for the module's first
# array call, or the program's own import; held up part-way), which uses no
# array and exits as ENDING says: that import never ends in the child, whose
# exit must neither import NumPy nor wait for it. The parent judges the
# child's status.
FIRST_ARRAY_FORK_IMPORTERS = ("the module's first array call", "the program's import of NumPy")
FIRST_ARRAY_FORK_PROGRAM = PRELUDE + r"""
ENDING, IMPORTER, WANT = sys.argv[1], sys.argv[2], int(sys.argv[3])
importing = threading.Event()

class SlowImport:
    def find_spec(self, name, path=None, target=None):
        if name == "numpy.linalg":  # part-way through NumPy's own import
            importing.set()
            time.sleep(1)
        return None

sys.meta_path.insert(0, SlowImport())
""" + MODULE_PRELUDE + r"""
IMPORTS = {"the module's first array call": lambda: tc.compute_tesauro_inputs(START),
           "the program's import of NumPy": lambda: __import__("numpy")}
threading.Thread(target=IMPORTS[IMPORTER], daemon=True).start()
if not importing.wait(30):
    fault("harness: NumPy's import never began")
pid = os.fork()
if pid:
    status = wait_child(pid)
    if isinstance(status, str):
        fault("the child still running", CHILD_WAIT, "s after the fork" + status)
    elif status != WANT:
        fault("the child ended with status", status, "instead of", WANT)
    mark("end")
    sys.exit(0)
# The child.
if tc.pip_counts(START) != (167, 167):
    os._exit(7)
""" + EXIT_BY_ENDING

# --------------------------------------------------------------------------
# 25. The caller's code that an argument's conversion runs, at the exit:
# every parameter of the module that takes boards, lists, an array of
# boards or targets, or a list of items holding boards, given (a) elements
# that run Python code to convert (an int through an __index__ that sleeps
# 20 ms, a float through such a __float__; an object array of them for an
# array) or (b) sequences that read each entry slowly (a __getitem__ that
# sleeps). A daemon thread makes the call with every other argument as the
# round of hostile arguments makes it plausible; once the thread is in that
# code the program exits (by sys.exit, at the end of its script or by
# sys.exit in a SIGTERM handler, with buffered or unbuffered streams, in
# turn over the cases). The thread must be left where it stands: the
# program ends promptly with its own status, never a crash, and its exit
# handler after the module's finds the thread alive.
CALLER_CODE_ENDINGS = [(ending, status, unbuffered) for unbuffered in (False, True)
                       for ending, status in IN_FLIGHT_ENDINGS.items()]
CALLER_CODE_AT_EXIT_PROGRAM = PRELUDE + r"""
import atexit
ENDING, SETUP, CALL = sys.argv[1], sys.argv[2], sys.argv[3]
LATE = []
atexit.register(lambda: [f() for f in LATE])  # before the import: runs after the module's hook
for name in ("w196", "w244", "bo.db"):  # the fixtures by the names the plausible arguments give
    os.symlink(os.path.join(FIX, name), name)
exec(HELPERS)
running = threading.Event()

class Slow:
    # A number of the caller's own type (a checker count, a target), read
    # slowly: an int through __index__, a float through __float__.
    def __init__(self, v):
        self.v = v

    def __index__(self):
        running.set()
        time.sleep(0.02)
        return self.v

    def __float__(self):
        return float(self.__index__())

class SlowSequence:
    # A sequence that reads each entry as it is asked for.
    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        running.set()
        time.sleep(0.02)
        return self.items[i]

def SLOW_ELEMENTS(x):
    if isinstance(x, (bool, np.bool_)) or x is None:
        return x
    if isinstance(x, (int, np.integer, float, np.floating)):
        return Slow(x.item() if isinstance(x, np.generic) else x)
    if isinstance(x, (list, tuple)):
        return type(x)(SLOW_ELEMENTS(v) for v in x)
    if isinstance(x, dict):
        return {k: SLOW_ELEMENTS(v) for k, v in x.items()}
    if isinstance(x, np.ndarray):
        out = np.empty(x.shape, dtype=object)
        for at in np.ndindex(x.shape):
            out[at] = SLOW_ELEMENTS(x[at].item())
        return out
    return x

class Dropped(Slow):
    # A number made for one read, read at once, whose __del__ runs (and
    # sleeps) as the module drops it.
    def __index__(self):
        return self.v

    def __del__(self):
        running.set()
        time.sleep(0.02)

class MadeAsRead(SlowSequence):
    # A sequence that makes each number it holds afresh as it is read.
    def __getitem__(self, i):
        v = self.items[i]
        if isinstance(v, (bool, np.bool_)) or not isinstance(v, (int, np.integer, float, np.floating)):
            return v
        return Dropped(v.item() if isinstance(v, np.generic) else v)

def sequences_of(x, kind):
    # x with every list, tuple and array in it made a sequence of `kind`.
    if isinstance(x, (list, tuple)):
        return kind(sequences_of(v, kind) for v in x)
    if isinstance(x, dict):
        return {k: sequences_of(v, kind) for k, v in x.items()}
    if isinstance(x, np.ndarray):
        return sequences_of(x.tolist(), kind)
    return x

def SLOW_SEQUENCES(x):
    return sequences_of(x, SlowSequence)

def MADE_AS_READ(x):
    return sequences_of(x, MadeAsRead)

exec(SETUP)  # makes CALLED, a function of no arguments that makes the call

def thread():
    try:
        CALLED()
    except Exception:
        pass  # a call that refused its arguments before the exit: the harness says so below

t = threading.Thread(target=thread, daemon=True)
t.start()
if not running.wait(30):
    fault("harness: the call ran none of the caller's code:", CALL)

def late():
    if not t.is_alive():
        fault("harness: the call ended before the exit:", CALL)
    mark("end")

LATE.append(late)
""" + EXIT_BY_ENDING


def caller_code_cases(process_kit, helpers, calls):
    """(label, code, expect) of the caller's code at the exit (25), for
    `calls`: (label, setup, call) each, the setup defining CALLED;
    `helpers` the source that makes the plausible arguments (fuzz_api.py's
    child prelude)."""
    kit = process_kit + EDGE_KIT
    program = "HELPERS = " + repr(helpers) + "\n" + CALLER_CODE_AT_EXIT_PROGRAM
    out = []
    for k, (label, setup, call) in enumerate(calls):
        ending, status, unbuffered = CALLER_CODE_ENDINGS[k % len(CALLER_CODE_ENDINGS)]
        streams = "unbuffered" if unbuffered else "buffered"
        body = (f"p = launch(PROGRAM, {ending!r}, {setup!r}, {call!r}, unbuffered={unbuffered})\n"
                f"check(exits(p, {status}, EXIT_WITHIN) or ended(p))")
        out.append((f"caller code at the exit, {ending}, {streams} streams: {label}",
                    kit + "PROGRAM = " + repr(program) + "\n" + body + "\n_r = 0\n", "exit"))
    return out


def edge_cases(process_kit):
    """(label, code, expect) of every process-edge case; process_kit is
    fuzz_api.py's PROCESS_KIT (spawning and reading programs)."""
    kit = process_kit + EDGE_KIT
    out = []

    def add(label, program, body, expect):
        out.append((label, kit + "PROGRAM = " + repr(program) + "\n" + body + "\n_r = 0\n", expect))

    for where in INSIDE_WHERE:
        for what in INSIDE_WHAT:
            for pause in ("0", "0.15"):
                label = f"call inside {where}: {what}" + (" after a 150 ms pause" if pause != "0" else "")
                add(label, INSIDE_PROGRAM, f"check(judged(launch(PROGRAM, {where!r}, {what!r}, {pause!r})))",
                    "callable")
    for threads, name in ((1, "one thread"), (3, "three threads")):
        add(f"fork inside a progress callable on {name}: a multiprocessing child makes rollout strategies",
            MP_PROGRAM, f"check(judged(launch(PROGRAM, {threads})))", "fork")
    for where in FORK_WHERE:
        for ending in FORK_ENDINGS:
            add(f"fork inside {where}: the child {ending}", FORK_ENDING_PROGRAM,
                f"check(judged(launch(PROGRAM, {where!r}, {ending!r})))", "fork")
    for call in AFTER_EXIT_THREAD_CALLS:
        add(f"after the exit hook, another thread: {call}", AFTER_EXIT_PROGRAM,
            f"check(judged(launch(PROGRAM, {call!r})))", "exit")
    for name in ("one thread", "three threads"):
        what = f"a rollout on {name} with a progress callable"
        add(f"after the exit hook, the main thread: {what}", AFTER_EXIT_PROGRAM,
            f"check(judged(launch(PROGRAM, {what!r})))", "exit")
    for op in STALLED:
        add(f"stalled pipe under SIGINT: {op}", STALL_PROGRAM, f"check(interrupted(launch(PROGRAM, {op!r}, 'SIGINT')))",
            "signal")
        add(f"stalled pipe, exit while a daemon thread waits: {op}", STALL_PROGRAM,
            f"check(exits(launch(PROGRAM, {op!r}, 'exit'), 3, EXIT_WITHIN))", "exit")
    for how in PAUSED:
        for threads, name in ((1, "one thread"), (3, "three threads")):
            add(f"exit while a daemon thread's progress callable {how} (a rollout on {name})", PAUSED_PROGRAM,
                f"check(exits(launch(PROGRAM, {how!r}, {threads}), 0, EXIT_WITHIN))", "exit")
    for call in MASKED_CALLS:
        body = (f"cpu = min(os.sched_getaffinity(0))\n"
                f"forked = launch(PROGRAM, 'parent', {call!r}, cpu)\n"
                f"check(judged(forked, within=LIMIT // 2))\n"
                f"fresh = launch(PROGRAM, 'fresh', {call!r}, cpu)\n"
                f"check(judged(fresh, within=LIMIT // 4))\n"
                f"counts = [wait_line(p, 'threads', 0) for p in (forked, fresh)]\n"
                f"check(None if counts[0] == counts[1] else 'the child has ' + counts[0][1] + "
                f"' threads after the call, a fresh process under the same mask ' + counts[1][1])")
        add(f"fork, then one CPU in the child: {call}", MASK_PROGRAM, body, "fork")
    for where in EXIT_FORK_WHERE:
        for call in EXIT_FORK_CALLS:
            add(f"fork inside an exit handler: {where} runs {call}", EXIT_FORK_PROGRAM,
                f"check(judged(launch(PROGRAM, {where!r}, {call!r})))", "fork")
    for search in DEEP:
        for n, name in ((3, "3 CPUs"), (1, "1 CPU")):
            add(f"deep search under SIGINT on {name}: {search}", DEEP_PROGRAM,
                f"check(interrupted(launch(PROGRAM, {search!r}, 'SIGINT', cpus=cpus({n}))))", "signal")
            add(f"exit while a deep search runs in a daemon thread on {name}: {search}", DEEP_PROGRAM,
                f"check(exits(launch(PROGRAM, {search!r}, 'exit', cpus=cpus({n})), 3, DEEP_EXIT_WITHIN))", "exit")
    under = {"Python's handler": ("under SIGINT", "KeyboardInterrupt"),
             "a handler that raises": ("under SIGINT with a handler that raises", "HandlerError")}
    for method in WAITING:
        for first in FIRST:
            what = f"{method}, the first call {first}"
            for handler in HANDLERS:
                how, want = under[handler]
                add(f"wait for a strategy in use {how}: {what}", WAIT_PROGRAM,
                    f"check(raised_on_sigint(launch(PROGRAM, {method!r}, {first!r}, {handler!r}), {want!r}))",
                    "signal")
            add(f"wait for a strategy in use, exit while a daemon thread waits: {what}", WAIT_PROGRAM,
                f"check(exits(launch(PROGRAM, {method!r}, {first!r}, 'exit'), 3, EXIT_WITHIN))", "exit")
    for call in INNER:
        for reports in MAIN_REPORTS:
            for handler in HANDLERS:
                how, want = under[handler]
                add(f"long call inside a worker's progress callable {how}, the main thread's reports {reports}: "
                    f"{call}", NESTED_PROGRAM,
                    f"check(raised_on_sigint(launch(PROGRAM, {call!r}, {reports!r}, {handler!r}), {want!r}, "
                    f"within=NESTED_WITHIN))", "signal")
        add(f"long call inside a worker's progress callable, exit while the outer call runs in a daemon thread: "
            f"{call}", NESTED_PROGRAM,
            f"check(exits(launch(PROGRAM, {call!r}, {MAIN_REPORTS[0]!r}, 'exit'), 3, EXIT_WITHIN))", "exit")
    for work in LOCKED:
        # The factory's table is built in about two seconds: the signal comes early in it.
        after = 0.2 if work.startswith("create_rollout") else 0.5
        for handler in HANDLERS:
            how, want = under[handler]
            add(f"lock-keeping work {how}: {work}", LOCKED_PROGRAM,
                f"check(raised_on_sigint(launch(PROGRAM, {work!r}, {handler!r}), {want!r}, after={after}))", "signal")
        add(f"lock-keeping work after the exit hook, another thread: {work}", LOCKED_PROGRAM,
            f"check(judged(launch(PROGRAM, {work!r}, 'exit')))", "exit")
    for form in ENCODE_FORMS:
        for handler in HANDLERS:
            how, want = under[handler]
            add(f"batch encoding {how}: {form}", ENCODE_PROGRAM,
                f"check(raised_on_sigint(launch(PROGRAM, {form!r}, {handler!r}), {want!r}))", "signal")
        add(f"batch encoding under SIGINT with a handler that does not raise: {form}", ENCODE_PROGRAM,
            f"check(judged(launch(PROGRAM, {form!r}, 'a handler that does not raise')))", "signal")
    for after in ENCODE_EXITS:
        add(f"batch encoding, exit {after} s into a daemon thread's call: {ENCODE_FORMS[0]}", ENCODE_PROGRAM,
            f"check(exits(launch(PROGRAM, {ENCODE_FORMS[0]!r}, 'exit', {after}), 3, DEEP_EXIT_WITHIN))", "exit")
    for value in TARGET_VALUES:
        for when in TARGET_WHEN:
            for run, inputs, bench in TARGET_RUNS:
                for arrays in TARGET_ARRAYS if value == "random bit patterns" else TARGET_ARRAYS[:1]:
                    add(f"supervised arrays written during the run ({run}): {arrays}, {value}, {when}",
                        SUPERVISED_ARRAYS_PROGRAM,
                        f"check(judged(launch(PROGRAM, {value!r}, {when!r}, {inputs}, {bench}, {arrays!r})))",
                        "supervised")
    held = [(f"from {where}", dict(chain=chain, where="callable", on=on, phase=None))
            for where, chain, on in HELD_CALLABLES + HELD_NESTED]
    held += [(f"from a SIGALRM handler {when} (a rollout on {name})",
              dict(chain=[threads], where="handler", on="calling", phase=phase))
             for when, phase in HELD_PHASES for threads, name in ((1, "one thread"), (3, "three threads"))]
    for where, spec in held:
        for method in HELD_CALLS + HELD_OPEN:
            args = json.dumps(dict(spec, method=method))
            add(f"caller code into a held rollout strategy {where}: {method}", HELD_PROGRAM,
                f"check(judged(launch(PROGRAM, {args!r})))", "callable")
    for form in BASE_FORMS:
        for where in BASE_WAITERS:
            add(f"base-form wait from {where} while another thread's rollout reports: {form}", BASE_PROGRAM,
                f"check(judged(launch(PROGRAM, {form!r}, {where!r}, {BASE_HOLDERS[0]!r}, 'answers')))", "wait")
        for holder in BASE_HOLDERS:
            for handler in HANDLERS:
                how, want = under[handler]
                add(f"base-form wait {how}, the holder {holder}: {form}", BASE_PROGRAM,
                    f"check(raised_on_sigint(launch(PROGRAM, {form!r}, {BASE_WAITERS[0]!r}, {holder!r}, "
                    f"{handler!r}), {want!r}))", "signal")
            for where, name in zip(BASE_WAITERS[1:], ("a daemon thread", "a worker's progress callable of a rollout "
                                                                "in a daemon thread")):
                add(f"base-form wait, exit while it waits in {name}, the holder {holder}: {form}",
                    BASE_PROGRAM, f"check(exits(launch(PROGRAM, {form!r}, {where!r}, {holder!r}, 'exit'), 3, "
                    f"EXIT_WITHIN))", "exit")
    for reader in RESUME_READERS:
        for source in RESUME_SOURCES:
            add(f"resume read under SIGINT: {reader} from {source}", RESUME_PROGRAM,
                f"check(interrupted(launch(PROGRAM, {reader!r}, {source!r}, 'SIGINT')))", "signal")
            add(f"resume read, exit while a daemon thread reads: {reader} from {source}", RESUME_PROGRAM,
                f"p = launch(PROGRAM, {reader!r}, {source!r}, 'exit')\n"
                f"check(exits(p, 3, EXIT_WITHIN) or nothing_saved(p))", "exit")
    for what, (short, needs) in FIRST_ARRAY_CALLS.items():
        for where in FIRST_ARRAY_WHERE:
            for numpy in ("imported", "never imported") if needs else ("imported",):
                for waits in ("waits", "does not wait"):
                    run = f"launch(PROGRAM, {what!r}, {where!r}, {numpy!r}, {waits!r}, {json.dumps([short, needs])!r})"
                    label = (f"first array call after the exit, on {where}, NumPy {numpy}, the exit handler {waits}: "
                             f"{what}")
                    if waits == "waits":
                        add(label, FIRST_ARRAY_PROGRAM, f"check(judged({run}, want_status=3))", "exit")
                    else:
                        add(label, FIRST_ARRAY_PROGRAM, f"check(exits({run}, 3, EXIT_WITHIN))", "exit")
    for what, (short, needs) in FIRST_ARRAY_CALLS.items():
        for ending, status in IN_FLIGHT_ENDINGS.items() if needs else ():
            add(f"first array call after the exit: its load in flight when the exit began, eight threads, {ending}: "
                f"{what}", FIRST_ARRAY_IN_FLIGHT_PROGRAM,
                f"check(exits(launch(PROGRAM, {what!r}, {ending!r}), {status}, EXIT_WITHIN))", "exit")
    for importer in FIRST_ARRAY_FORK_IMPORTERS:
        for ending, status in IN_FLIGHT_ENDINGS.items():
            add(f"first array call after the exit: a child forked during {importer}, ended by {ending}",
                FIRST_ARRAY_FORK_PROGRAM, f"check(judged(launch(PROGRAM, {ending!r}, {importer!r}, '{status}')))",
                "exit")
    for what in IN_FLIGHT:
        for ending, status in IN_FLIGHT_ENDINGS.items():
            for unbuffered, streams in ((False, "buffered"), (True, "unbuffered")):
                add(f"in flight at the exit, {ending}, {streams} streams: {what}", IN_FLIGHT_PROGRAM,
                    f"p = launch(PROGRAM, {what!r}, {ending!r}, unbuffered={unbuffered})\n"
                    f"check(exits(p, {status}, EXIT_WITHIN) or ended(p))", "exit")
    for reader in RESUME_READERS:
        for mode, arg in zip(LEASE_MODES, ("SIGINT", "exit", "released")):
            label = f"leased file, {mode}: {reader}"
            run = f"launch(PROGRAM, {reader!r}, {arg!r})"
            if arg == "SIGINT":
                add(label, LEASE_PROGRAM, f"check(interrupted({run}))", "signal")
            elif arg == "exit":
                add(label, LEASE_PROGRAM, f"p = {run}\ncheck(exits(p, 3, EXIT_WITHIN) or nothing_saved(p))", "exit")
            else:
                add(label, LEASE_PROGRAM, f"check(judged({run}))", "lease")
    for trainer in TRAINERS:
        resume = "starting weights" if trainer == "supervised_train" else "resume file"
        for what in TRAINER_RESUMES:
            label = f"trainer files: {trainer}, its {resume} {what}"
            run = f"launch(PROGRAM, {trainer!r}, 'resume', {what!r})"
            if "SIGINT" in what:
                add(label, TRAINER_PROGRAM, f"check(raised_on_sigint({run}, 'KeyboardInterrupt'))", "signal")
            elif "daemon thread" in what:
                add(label, TRAINER_PROGRAM, f"check(exits({run}, 3, EXIT_WITHIN))", "exit")
            else:
                add(label, TRAINER_PROGRAM, f"check(judged({run}))", "trainer")
        for what in TRAINER_SAVES:
            add(f"trainer files: {trainer}, its weights file {what}", TRAINER_PROGRAM,
                f"check(judged(launch(PROGRAM, {trainer!r}, 'weights', {what!r})))", "trainer")
        for what in BEST_SAVES if trainer in BEST_WRITERS else ():
            add(f"trainer files: {trainer}, its best-weights file {what}", TRAINER_PROGRAM,
                f"check(judged(launch(PROGRAM, {trainer!r}, 'best-weights', {what!r})))", "trainer")
        if trainer in SET_TRAINERS:
            add(f"trainer files: {trainer}, a checkpoint that fails part-way under a file-size limit set mid-run",
                TRAINER_PROGRAM, f"check(judged(launch(PROGRAM, {trainer!r}, 'checkpoint', 'a file-size limit')))",
                "trainer")
    for trainer in SET_TRAINERS:
        for r in range(SWITCH_ROUNDS):
            first = r * SWITCH_KILLS + 1
            add(f"checkpoint kill: {trainer}, kills {first}-{first + SWITCH_KILLS - 1} at random moments "
                f"(a checkpoint every game)", KILL_PROGRAM,
                f"check(judged(launch(PROGRAM, {trainer!r}, {r}, {SWITCH_KILLS})))", "trainer")
    for trainer in TD_TRAINERS:
        for what in REFUSED_RENAMES:
            add(f"refused rename: {trainer}, {what}", REFUSED_PROGRAM,
                f"check(judged(launch(PROGRAM, {trainer!r}, {what!r})))", "trainer")
    for joins, by_trainer in RUN_LINKS.items():
        for trainer, names in by_trainer.items():
            for kind in LINK_KINDS:
                add(f"run files at one file: {trainer}, {joins} joined by {kind}", LINKS_PROGRAM,
                    f"check(judged(launch(PROGRAM, {trainer!r}, {joins!r}, {kind!r}, {json.dumps(names)!r})))",
                    "trainer")
    for what in SUPERVISED_TARGETS:
        add(f"supervised save path: {what}", SUPERVISED_PROGRAM, f"check(judged(launch(PROGRAM, {what!r})))",
            "trainer")
    for trainer in SET_TRAINERS:
        add(f"check cut short: {trainer}, killed {CHECK_KILLS} times as its check's first file appears",
            CHECK_PROGRAM, f"check(judged(launch(PROGRAM, {trainer!r}, {CHECK_KILLS})))", "trainer")
    for trainer in TRAINERS:
        for place in LINK_PLACES:
            if (place == "its best-weights file" and trainer not in BEST_WRITERS) or \
                    (place == "its history" and trainer == "supervised_train"):
                continue
            for whose in LINK_OWNERS:
                # The weights files are refused first through a link to their directory.
                if "to the directory" in whose and place in ("its best-weights file", "its history"):
                    continue
                add(f"link in a shared directory: {trainer}, {place}, {whose}", LINK_PROGRAM,
                    f"check(judged(launch(PROGRAM, {trainer!r}, {place!r}, {whose!r})))", "trainer")
    for trainer in TD_TRAINERS:
        add(f"link in a shared directory: {trainer}, another user's pipe at its history swapped for their link as "
            f"a switch begins, {PIPE_SWAP_ROUNDS} runs", PIPE_SWAP_PROGRAM,
            f"check(judged(launch(PROGRAM, {trainer!r})))", "trainer")
    for trainer in TD_TRAINERS:
        add(f"link in a shared directory: {trainer}, another user's links and files at the names of a record's "
            f"targets and temporary files not yet made, after {TARGET_KILLS} kills in its check or first switch",
            TARGETS_PROGRAM, f"check(judged(launch(PROGRAM, {trainer!r})))", "trainer")
    record = "models/run.switch"
    said_by = WAIT_SAID + 1.0
    for trainer in TD_TRAINERS:
        for umask in RECORD_UMASKS:
            how = f"the record made under umask {umask}"
            add(f"record lock: {trainer}, {how}", RECORD_PROGRAM,
                f"check(judged(launch(PROGRAM, {trainer!r}, {how!r})))", "trainer")
        for how in RECORD_WAITS:
            run = f"p = launch(PROGRAM, {trainer!r}, {how!r})\n"
            if how == "under SIGINT":
                body = f"check(raised_on_sigint(p, 'KeyboardInterrupt', after={WAIT_SAID + 1.5}) or " \
                       f"said_wait(p, {record!r}, {said_by}))"
                expect = "signal"
            elif how.startswith("exit"):
                body, expect = f"check(exits(p, 3, EXIT_WITHIN) or said_wait(p, {record!r}, {said_by}))", "exit"
            elif how == "the holder lets go":
                body, expect = f"check(judged(p) or said_wait(p, {record!r}, {said_by}))", "trainer"
            else:
                body, expect = "check(judged(p))", "trainer"
            add(f"record lock: {trainer}, a start waiting on a record another process holds, {how}"
                if how != RECORD_WAITS[-1] else f"record lock: {trainer}, {how}", RECORD_PROGRAM, run + body, expect)
    for trainer in SET_TRAINERS:
        for state in DAMAGED_STATES:
            add(f"damaged record: {trainer}, {state}, its record {', '.join(DAMAGES[:-1])} and given "
                f"{DAMAGES[-1]}", DAMAGED_PROGRAM, f"check(judged(launch(PROGRAM, {trainer!r}, {state!r})))",
                "trainer")
    for trainer in TD_TRAINERS:
        for what in HISTORY_FAILURES:
            add(f"history failing: {trainer}, its history {what}", HISTORY_PROGRAM,
                f"check(judged(launch(PROGRAM, {trainer!r}, {what!r})))", "trainer")
    for trainer in SET_TRAINERS:
        add(f"live resume: {trainer}, resumed {LIVE_ROUNDS} times from a run with a checkpoint every game, "
            f"its reads widened", LIVE_PROGRAM, f"check(judged(launch(PROGRAM, {trainer!r})))", "trainer")
        for how in OTHERS_SWITCH_WAYS:
            # A record that stays is waited for 30 s, then refused: the case
            # is given longer than a call's alarm.
            longer = "signal.alarm(150)\n" if how == OTHERS_SWITCH_WAYS[1] else ""
            within = ", within=120" if longer else ""
            add(f"live resume: {trainer}, another user's switch at its set's record, {how}", OTHERS_SWITCH_PROGRAM,
                f"{longer}check(judged(launch(PROGRAM, {trainer!r}, {how!r}){within}))", "trainer")
    def longer(factor, run):
        """A case given `factor` times a call's limit: judged within it, its alarm a little after."""
        return f"signal.alarm(LIMIT * {factor} + 30)\ncheck(judged({run}, within=LIMIT * {factor}))"

    for what in SWAPS:
        add(f"swapped directory: {what}, through x/.. while another user swaps x for their link", SWAP_PROGRAM,
            longer(3, f"launch(PROGRAM, {what!r})"), "trainer")
    for way in LONG_LINK_WAYS:
        add(f"long links: {way} through two links past PATH_MAX", LONG_LINK_PROGRAM,
            f"check(judged(launch(PROGRAM, {way!r})))", "trainer")
    for way in DESCRIPTOR_WAYS:
        add(f"descriptor link: {way}", DESCRIPTOR_PROGRAM, f"check(judged(launch(PROGRAM, {way!r})))", "trainer")
    for trainer in SET_TRAINERS:
        for place in RELINK_PLACES:
            add(f"relinked temporary: {trainer}, {place}",
                RELINK_PROGRAM, longer(2, f"launch(PROGRAM, {trainer!r}, {place!r})"), "trainer")
    for trainer in TD_TRAINERS:
        for what in HISTORY_IN_PLACE:
            add(f"history in place: {trainer}, {what}", HISTORY_IN_PLACE_PROGRAM,
                longer(3, f"launch(PROGRAM, {trainer!r}, {what!r})"), "trainer")
    for trainer in SET_TRAINERS:
        for way in UNLISTED_WAYS:
            add(f"unlisted directory: {trainer}, a damaged record, {way}, the directory 0300", UNLISTED_PROGRAM,
                f"check(judged(launch(PROGRAM, {trainer!r}, {way!r})))", "trainer")
    for trainer in TD_TRAINERS:
        locks = ", ".join(map(str, UNNAMED_LOCKS))
        add(f"no unnamed files: {trainer}, killed as its record is written (locks {locks})", UNNAMED_PROGRAM,
            longer(2, f"launch(PROGRAM, {trainer!r})"), "trainer")
    for trainer in SET_TRAINERS:
        add(f"fork in a switch: {trainer}, workers forked while it trains, killed in a switch {FORK_KILLS} times",
            SWITCH_FORK_PROGRAM, longer(4, f"launch(PROGRAM, {trainer!r})"), "trainer")
    for trainer in TD_TRAINERS:
        for way in FIRST_RENAME_WAYS:
            add(f"first rename failing: {trainer}, the record's truncate failing, {way}", FIRST_RENAME_PROGRAM,
                f"check(judged(launch(PROGRAM, {trainer!r}, {way!r})))", "trainer")
    for trainer in TD_TRAINERS:
        add(f"second start while the record is made: {trainer}, without unnamed files, held at each call of its "
            f"making ({', '.join(RECORD_CALLS)}) of records {', '.join(map(str, RECORD_TURNS))}", RECORD_RACE_PROGRAM,
            longer(4, f"launch(PROGRAM, {trainer!r})"), "trainer")
    for trainer in SET_TRAINERS:
        add(f"snapshot of a killed switch: {trainer}, killed before each call of its last switch, then snapshotted "
            f"with hard links", SNAPSHOT_PROGRAM, longer(8, f"launch(PROGRAM, {trainer!r})"), "trainer")
    for trainer in SET_TRAINERS:
        add(f"advice followed: {trainer}, killed at points of its last switch, then {', '.join(DISTURBANCES[:-1])} "
            f"or {DISTURBANCES[-1]}", ADVICE_PROGRAM, longer(4, f"launch(PROGRAM, {trainer!r})"), "trainer")
    for trainer in SET_TRAINERS:
        add(f"copy of a killed switch: {trainer}, killed before each call of its last switch, then copied with cp -a",
            COPIED_SWITCH_PROGRAM, longer(8, f"launch(PROGRAM, {trainer!r})"), "trainer")
    for trainer in SET_TRAINERS:
        add(f"pending names: {trainer}, killed at points of its last switch, then {', '.join(PENDING_NAMES[:-1])} "
            f"or {PENDING_NAMES[-1]}", PENDING_NAMES_PROGRAM, longer(4, f"launch(PROGRAM, {trainer!r})"), "trainer")
    for trainer in TD_TRAINERS:
        for way in OTHERS_LOCKS_WAYS:
            add(f"another user's locks: {trainer}, {way}, on the directory and every file they can open",
                OTHERS_LOCKS_PROGRAM, longer(2, f"launch(PROGRAM, {trainer!r}, {way!r})"), "trainer")
    for trainer in TD_TRAINERS:
        add(f"second starts in a FUSE view: {trainer}, {FUSE_SECOND_STARTS} during a live run with a checkpoint "
            f"every game", FUSE_START_PROGRAM, longer(2, f"launch(PROGRAM, {trainer!r})"), "trainer")
    for trainer in TD_TRAINERS:
        for what in NAMESPACE_FILES:
            if "best" in what and trainer not in BEST_WRITERS:
                continue
            for maps, text in NAMESPACE_MAPS.items():
                add(f"namespace root: {trainer}, {what} in a sticky directory, {maps}", NAMESPACE_PROGRAM,
                    f"check(judged(launch(PROGRAM, {trainer!r}, {what!r}, {text!r})))", "trainer")
    return out
