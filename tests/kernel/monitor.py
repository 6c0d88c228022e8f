#!/usr/bin/env python3
"""Sends commands to QEMU's human monitor on a unix socket, one after the
other: the monitor echoes its input, so each command waits for the
"(qemu) " prompt that follows the previous one's answer ("quit" ends the
machine and is not answered).

    monitor.py SOCKET COMMAND...

Prints the answers (without the echo and the prompts); exits 1 when the
monitor cannot be reached or stops answering within 30 s."""
import socket
import sys

PROMPT = b"(qemu) "


def main(path, commands):
    try:
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(30)
        s.connect(path)
        buf = b""

        def until_prompt():
            nonlocal buf
            while not buf.endswith(PROMPT):
                chunk = s.recv(65536)
                if not chunk:
                    raise OSError("monitor closed")
                buf += chunk
            answer, buf = buf[: -len(PROMPT)], b""
            return answer

        until_prompt()  # the greeting
        for command in commands:
            s.sendall(command.encode() + b"\n")
            if command == "quit":
                # No prompt follows: the machine ends and closes the
                # socket (closing it first could drop the command).
                while s.recv(65536):
                    pass
                break
            answer = until_prompt().decode(errors="replace").replace("\r", "")
            lines = [line for line in answer.split("\n") if line.strip() and command not in line]
            if lines:
                print("\n".join(lines))
        s.close()
    except OSError as e:
        print("monitor: %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
