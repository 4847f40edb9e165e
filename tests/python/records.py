"""Switch records written by hand, as a switch writes them (the digest, the
netstrings of its fields), so that a test can lay out any state a process
ended mid-switch may leave, and the next start's settling of it."""


def digest(data):
    """The switch record's digest of its bytes: FNV-1a, byte by byte, in hex."""
    mask, prime = (1 << 64) - 1, 1099511628211
    h = 14695981039346656037
    for b in data:
        h = ((h ^ b) * prime) & mask
    return f"{h:016x}"


def netstring(text):
    return f"{len(text.encode())}:{text}"


def record_bytes(entries, ready=False):
    """A whole record, its digests right: entries are (old (dev, ino) or
    None, target field, temporary field); ready appends the ready line,
    every entry switched."""
    body = f"tamrel switch record 3\n{len(entries)}\n"
    for old, target, temporary in entries:
        had_old = f"1 {old[0]} {old[1]}" if old else "0 0 0"
        body += f"{had_old} {target} {temporary}\n"
    body += f"end {digest(body.encode())}\n"
    if ready:
        line = "ready " + "+" * len(entries) + " "
        body += line + digest((body + line).encode()) + "\n"
    return body.encode()
