#!/usr/bin/env python3
"""A small relay server for tarnwheel's online play, for local tests and LAN games.

It speaks the relay client's protocol: login and keep-alive on one TCP connection
per player, UDP hellos answered with where the server sees the player's P2P socket,
relayed UDP datagrams between logged-in players, and relayed TCP streams (open 48,
take 49, ready 0x96). Score boards live in memory: a record (32) is answered with
its rank (0xB0), a range (33) or a list of players (34) with entries (0xB1). Boards
rank by score, highest first, then by the earlier record; a rank is the position
on the board, counted from 1; every record is kept. Room requests are refused
(reason 1).

Usage: ubra_relay.py [--host 127.0.0.1] [--port 36100] [--no-relay] [--relay-streams]
The server stops when its standard input is closed (or on Ctrl-C).
"""
import argparse
import select
import socket
import struct
import sys
import threading
import time

STREAM_WAIT_S = 12.0


class Player:
    def __init__(self, conn, addr, user, connection, online_id, comm_id):
        self.conn = conn
        self.addr = addr
        self.user = user
        self.connection = connection
        self.online_id = online_id
        self.comm_id = comm_id
        self.udp = None  # (host, port) where its P2P socket was seen
        self.send_lock = threading.Lock()

    def send(self, data):
        with self.send_lock:
            try:
                self.conn.sendall(data)
            except OSError:
                pass


class Relay:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.players = {}  # user id -> Player
        self.next_user = 1
        self.next_connection = 0x1000
        self.streams = {}  # stream number -> (opener socket, caller user, target user, deadline)
        self.next_stream = 1
        self.boards = {}  # board id -> [(online id, score, comment, Unix seconds, serial)]
        self.next_record = 1
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((args.host, args.port))
        self.tcp.listen(16)
        self.port = self.tcp.getsockname()[1]
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((args.host, self.port))

    # ---- framing ----
    @staticmethod
    def frame(ftype, payload, seq=None):
        if seq is None:
            return struct.pack(">BH", ftype, len(payload)) + payload
        return struct.pack(">BHI", ftype, len(payload) + 4, seq) + payload

    @staticmethod
    def read_exact(conn, n):
        data = b""
        while len(data) < n:
            piece = conn.recv(n - len(data))
            if not piece:
                return None
            data += piece
        return data

    def read_frame(self, conn):
        head = self.read_exact(conn, 3)
        if head is None:
            return None
        ftype, length = struct.unpack(">BH", head)
        body = self.read_exact(conn, length) if length else b""
        if body is None:
            return None
        if length < 4:
            return ftype, 0, body
        return ftype, struct.unpack(">I", body[:4])[0], body[4:]

    # ---- TCP ----
    def serve_tcp(self):
        while True:
            try:
                conn, addr = self.tcp.accept()
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self.connection, args=(conn, addr), daemon=True).start()

    def check(self, user, connection):
        """The player that user id and connection id name together, or None."""
        with self.lock:
            p = self.players.get(user)
        return p if p is not None and p.connection == connection else None

    def connection(self, conn, addr):
        first = self.read_frame(conn)
        if first is None:
            conn.close()
            return
        ftype, seq, body = first
        if ftype == 1:
            self.player_session(conn, addr, seq, body)
        elif ftype == 48 and len(body) >= 14:
            self.stream_open(conn, body)
        elif ftype == 49 and len(body) >= 12:
            self.stream_take(conn, body)
        else:
            conn.close()

    def player_session(self, conn, addr, seq, body):
        if len(body) < 30:
            conn.sendall(self.frame(0x8F, struct.pack(">I", 1), seq))
            conn.close()
            return
        comm_id = body[:12].rstrip(b"\0").decode("ascii", "replace")
        online_id = body[12:28].rstrip(b"\0").decode("ascii", "replace")
        with self.lock:
            if any(p.online_id == online_id for p in self.players.values()):
                player = None
            else:
                player = Player(conn, addr, self.next_user, self.next_connection, online_id, comm_id)
                self.next_user += 1
                self.next_connection += 1
                self.players[player.user] = player
        if player is None:
            conn.sendall(self.frame(0x8F, struct.pack(">I", 8), seq))
            conn.close()
            print("ubra_relay: %s refused: id in use" % online_id, flush=True)
            return
        flags = 0 if self.args.no_relay else 1
        seen = socket.inet_aton(addr[0])
        player.send(self.frame(0x81, struct.pack(">I", player.user) + seen +
                               struct.pack(">IB", player.connection, flags), seq))
        print("ubra_relay: %s logged in as user %u (%s)" % (online_id, player.user, comm_id), flush=True)
        if self.args.relay_streams:
            self.announce_routes(player)
        try:
            while True:
                got = self.read_frame(conn)
                if got is None:
                    break
                ftype, seq, body = got
                if ftype == 2:
                    continue
                reply = self.score(player, ftype, body)
                if reply is None:
                    reply = (0x8F, struct.pack(">I", 1))
                player.send(self.frame(reply[0], reply[1], seq))
        except OSError:
            pass
        with self.lock:
            self.players.pop(player.user, None)
        conn.close()
        print("ubra_relay: user %u left" % player.user, flush=True)

    # ---- score boards ----
    def ranked(self, board):
        # Highest score first, then the earlier record (its serial number).
        return sorted(self.boards.get(board, []), key=lambda r: (-r[1], r[4]))

    @staticmethod
    def entry(rank, rec):
        online_id, score, comment, date, _ = rec
        return (struct.pack(">I", rank) + online_id.encode()[:16].ljust(16, b"\0") + struct.pack(">qH", score, len(comment)) +
                comment + struct.pack(">Q", date))

    def score(self, player, ftype, body):
        """The reply (type, payload) to a score request, or None to refuse it."""
        with self.lock:
            if ftype == 32 and len(body) >= 15:
                board, score, n = struct.unpack(">I", body[:4])[0], struct.unpack(">q", body[5:13])[0], \
                    struct.unpack(">H", body[13:15])[0]
                rec = (player.online_id, score, body[15:15 + n][:63], int(time.time()), self.next_record)
                self.next_record += 1
                self.boards.setdefault(board, []).append(rec)
                return 0xB0, struct.pack(">I", self.ranked(board).index(rec) + 1)
            if ftype == 33 and len(body) >= 10:
                board, first = struct.unpack(">II", body[:8])
                rows = self.ranked(board)
                first = max(first, 1)
                picked = rows[first - 1:first - 1 + body[9]]
                return 0xB1, struct.pack(">IH", len(rows), len(picked)) + b"".join(
                    self.entry(first + i, r) for i, r in enumerate(picked))
            if ftype == 34 and len(body) >= 6:
                board, n = struct.unpack(">I", body[:4])[0], body[5]
                rows = self.ranked(board)
                out = []
                for i in range(n):
                    want = body[6 + 16 * i:22 + 16 * i].rstrip(b"\0").decode("ascii", "replace")
                    hit = next(((k + 1, r) for k, r in enumerate(rows) if r[0] == want), None)
                    out.append(self.entry(hit[0], hit[1]) if hit else self.entry(0, (want, 0, b"", 0, 0)))
                return 0xB1, struct.pack(">IH", len(rows), len(out)) + b"".join(out)
        return None

    def announce_routes(self, player):
        with self.lock:
            others = [p for p in self.players.values() if p is not player and p.comm_id == player.comm_id]
        for other in others:
            player.send(self.frame(0xA7, b"\0" * 8 + struct.pack(">IB", other.user, 1)))
            other.send(self.frame(0xA7, b"\0" * 8 + struct.pack(">IB", player.user, 1)))

    def stream_open(self, conn, body):
        user, connection, target, port = struct.unpack(">IIIH", body[:14])
        caller = self.check(user, connection)
        with self.lock:
            callee = self.players.get(target)
            number = self.next_stream
            self.next_stream += 1
            if caller and callee:
                self.streams[number] = (conn, user, target, time.monotonic() + STREAM_WAIT_S)
        if not caller or not callee:
            conn.sendall(self.frame(0x8F, struct.pack(">I", 2), 1))
            conn.close()
            return
        callee.send(self.frame(0xA6, struct.pack(">IIH", number, user, port)))
        threading.Timer(STREAM_WAIT_S, self.stream_expire, args=(number,)).start()

    def stream_expire(self, number):
        with self.lock:
            entry = self.streams.pop(number, None)
        if entry:
            entry[0].close()

    def stream_take(self, conn, body):
        user, connection, number = struct.unpack(">III", body[:12])
        taker = self.check(user, connection)
        with self.lock:
            entry = self.streams.get(number)
            # Only the user the stream was offered to may take it.
            if entry and taker and entry[2] == user:
                del self.streams[number]
            else:
                entry = None
        if entry is None:
            conn.sendall(self.frame(0x8F, struct.pack(">I", 2), 1))
            conn.close()
            return
        opener = entry[0]
        ready = self.frame(0x96, b"", 1)
        try:
            opener.sendall(ready)
            conn.sendall(ready)
        except OSError:
            opener.close()
            conn.close()
            return
        threading.Thread(target=self.splice, args=(opener, conn), daemon=True).start()

    @staticmethod
    def splice(a, b):
        peers = {a: b, b: a}
        try:
            while True:
                ready, _, _ = select.select([a, b], [], [])
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        raise OSError
                    peers[s].sendall(data)
        except OSError:
            pass
        a.close()
        b.close()

    # ---- UDP ----
    def serve_udp(self):
        while True:
            try:
                data, src = self.udp.recvfrom(65536)
            except OSError:
                return
            if len(data) < 5 or data[:4] != b"UBRA":
                continue
            kind = data[4]
            if kind == 1 and len(data) >= 17:
                user, connection = struct.unpack(">II", data[5:13])
                p = self.check(user, connection)
                if p is None:
                    continue
                p.udp = src
                self.udp.sendto(b"UBRA\x81" + socket.inet_aton(src[0]) + struct.pack(">H", src[1]), src)
            elif kind == 3 and len(data) >= 17:
                user, connection, target = struct.unpack(">III", data[5:17])
                if self.check(user, connection) is None:
                    continue
                with self.lock:
                    t = self.players.get(target)
                if t is not None and t.udp is not None:
                    self.udp.sendto(b"UBRA\x03" + struct.pack(">I", user) + data[17:], t.udp)


def main():
    ap = argparse.ArgumentParser(description="relay server for tarnwheel online play")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=36100)
    ap.add_argument("--no-relay", action="store_true", help="do not offer relayed datagrams at login")
    ap.add_argument("--relay-streams", action="store_true", help="route every player's streams through the relay")
    args = ap.parse_args()
    relay = Relay(args)
    print("ubra_relay: listening on %s:%u" % (args.host, relay.port), flush=True)
    threading.Thread(target=relay.serve_tcp, daemon=True).start()
    threading.Thread(target=relay.serve_udp, daemon=True).start()
    try:
        while sys.stdin.read(1024):
            pass
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
