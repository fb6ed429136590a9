#!/usr/bin/env python3
"""A small relay server for tarnwheel's online play, for local tests and LAN games.

It speaks the relay client's protocol: login and keep-alive on one TCP connection
per player, UDP hellos answered with where the server sees the player's P2P socket,
relayed UDP datagrams between logged-in players, and relayed TCP streams (open 48,
take 49, ready 0x96). Score boards live in memory: a record (32) is answered with
its rank (0xB0), a range (33) or a list of players (34) with entries (0xB1). Boards
rank by score, highest first, then by the earlier record; a rank is the position
on the board, counted from 1; every record is kept.

Rooms: create and join (16, 18) are answered with the room (0x90), leave, room
data, room messages and kicks (19-22) with 0x93, failures with 0x8F and a reason;
the other members get the pushes 0xA1-0xA5. A search (17) is answered (0x91) with
the rooms in order as far as whole rooms fit in one answer. Any other answer too
long for a frame is refused with reason 1, and such a push is dropped with a line.
Its own rules: user, room and member ids count from 1 in order of
arrival; the creator owns the room, after it the lowest member id; only the owner
may kick (else reason 2); a full room refuses a join (reason 3); an unknown room
answers reason 4; a room without members is gone. A member's address is where its
P2P socket was seen (port 0 before its hello), or with --fake-member-address
127.0.0.1:9, where nobody answers. Every request is answered in one frame, or with
--cut N its answer's payload is cut after N bytes.

A fault in a session (a handler that raises) ends that session alone, with the same
clean-up as a logout: the player leaves its rooms, their members are told, and its
online id is free again. For the tests of that path, --raise-in TYPE makes the
handler of requests of that type raise.

Usage: ubra_relay.py [--host 127.0.0.1] [--port 36100] [--no-relay] [--relay-streams]
                     [--fake-member-address] [--cut N] [--raise-in TYPE]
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
MAX_REPLY = 65531  # a reply's payload: the 16-bit length also counts the sequence number
MAX_PUSH = 65535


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


class Room:
    def __init__(self, room_id, slots, flags, external, internal):
        self.id = room_id
        self.slots = slots
        self.flags = flags  # 4 bytes
        self.external = external  # attribute blocks as the client sent them
        self.internal = internal
        self.members = {}  # member id -> (Player, attribute block)
        self.owner = 0
        self.next_member = 1


def blocks(body, off, n):
    """n length-prefixed blocks from off, or None when one passes the end."""
    out = []
    for _ in range(n):
        if off + 2 > len(body):
            return None
        k = struct.unpack(">H", body[off:off + 2])[0]
        if off + 2 + k > len(body):
            return None
        out.append(body[off + 2:off + 2 + k])
        off += 2 + k
    return out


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
        self.rooms = {}  # room id -> Room
        self.next_room = 1
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((args.host, args.port))
        self.tcp.listen(16)
        self.port = self.tcp.getsockname()[1]
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((args.host, self.port))

    # ---- framing ----
    @staticmethod
    def fits(payload, seq=None):
        return len(payload) <= (MAX_PUSH if seq is None else MAX_REPLY)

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
        try:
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
        except Exception as e:  # the connection ends; the server goes on
            if not isinstance(e, OSError):
                print("ubra_relay: connection from %s:%u: %r" % (addr[0], addr[1], e), flush=True)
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
        try:
            flags = 0 if self.args.no_relay else 1
            seen = socket.inet_aton(addr[0])
            player.send(self.frame(0x81, struct.pack(">I", player.user) + seen +
                                   struct.pack(">IB", player.connection, flags), seq))
            print("ubra_relay: %s logged in as user %u (%s)" % (online_id, player.user, comm_id), flush=True)
            if self.args.relay_streams:
                self.announce_routes(player)
            while True:
                got = self.read_frame(conn)
                if got is None:
                    break
                ftype, seq, body = got
                if ftype == 2:
                    continue
                pushes = []
                reply = self.score(player, ftype, body)
                if reply is None:
                    reply = self.room(player, ftype, body, pushes)
                if reply is None:
                    reply = (0x8F, struct.pack(">I", 1))
                if not self.fits(reply[1], seq):
                    reply = self.refuse(1)
                payload = reply[1] if self.args.cut is None else reply[1][:self.args.cut]
                player.send(self.frame(reply[0], payload, seq))
                self.deliver(pushes)
        except OSError:
            pass
        except Exception as e:  # a fault of this session must not keep its player registered
            print("ubra_relay: user %u: %r" % (player.user, e), flush=True)
        pushes = []
        with self.lock:
            self.players.pop(player.user, None)
            for room in list(self.rooms.values()):
                self.leave(room, player, pushes)
        self.deliver(pushes)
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
            self.injected_fault(ftype, (32, 33, 34))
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

    # ---- rooms ----
    def member_record(self, room, member_id):
        p, attrs = room.members[member_id]
        if self.args.fake_member_address:
            host, port = "127.0.0.1", 9
        elif p.udp is not None:
            host, port = p.udp
        else:
            host, port = p.addr[0], 0
        return (struct.pack(">HI", member_id, p.user) + p.online_id.encode()[:16].ljust(16, b"\0") +
                socket.inet_aton(host) + struct.pack(">HBH", port, 0, len(attrs)) + attrs)

    @staticmethod
    def member_of(room, player):
        return next((m for m, (p, _) in room.members.items() if p is player), 0)

    def room_answer(self, room, player):
        own = self.member_of(room, player)
        out = struct.pack(">QHHB", room.id, own, room.owner, room.slots) + room.flags
        out += struct.pack(">H", len(room.external)) + room.external
        out += struct.pack(">H", len(room.internal)) + room.internal
        out += struct.pack(">B", len(room.members))
        return out + b"".join(self.member_record(room, m) for m in sorted(room.members))

    @staticmethod
    def others(room, player):
        return [p for p, _ in room.members.values() if p is not player]

    def enter(self, room, player, attrs, pushes):
        member_id = room.next_member
        room.next_member += 1
        room.members[member_id] = (player, attrs)
        if not room.owner:
            room.owner = member_id
        record = self.member_record(room, member_id)
        for other in self.others(room, player):
            pushes.append((other, 0xA1, struct.pack(">Q", room.id) + record))

    def entered(self, room, player, attrs, pushes, created):
        """The room answer after the player entered, or None with nothing changed when
        the answer cannot be sent: a refused create or join leaves no member behind."""
        if created:
            self.rooms[room.id] = room
        pushed, member_id, owner = len(pushes), room.next_member, room.owner
        self.enter(room, player, attrs, pushes)
        answer = self.room_answer(room, player)
        if self.fits(answer, 0):
            return answer
        del pushes[pushed:]
        del room.members[member_id]
        room.next_member, room.owner = member_id, owner
        if created:
            del self.rooms[room.id]
        return None

    def leave(self, room, player, pushes, push_type=0xA2):
        member_id = self.member_of(room, player)
        if not member_id:
            return False
        del room.members[member_id]
        if not room.members:
            del self.rooms[room.id]
            return True
        if room.owner == member_id:
            room.owner = min(room.members)
        for other in self.others(room, player):
            pushes.append((other, 0xA2, struct.pack(">QHH", room.id, member_id, room.owner)))
        return True

    def deliver(self, pushes):
        for target, ptype, payload in pushes:
            if not self.fits(payload):
                print("ubra_relay: push 0x%02X of %u bytes to user %u dropped: too long for a frame" %
                      (ptype, len(payload), target.user), flush=True)
                continue
            target.send(self.frame(ptype, payload))

    def injected_fault(self, ftype, handled):
        """--raise-in: this handler raises on the chosen request type (tests only)."""
        if self.args.raise_in == ftype and ftype in handled:
            raise RuntimeError("fault injected in the handler of request %u" % ftype)

    @staticmethod
    def refuse(reason):
        return 0x8F, struct.pack(">I", reason)

    def room(self, player, ftype, body, pushes):
        """The reply to a room or search request, or None to refuse it."""
        with self.lock:
            self.injected_fault(ftype, range(16, 23))
            if ftype == 16 and len(body) >= 5:
                parts = blocks(body, 5, 3)
                if parts is None:
                    return self.refuse(1)
                room = Room(self.next_room, body[0], body[1:5], parts[0], parts[1])
                answer = self.entered(room, player, parts[2], pushes, created=True)
                if answer is None:
                    return self.refuse(1)
                self.next_room += 1
                print("ubra_relay: %s created room %u" % (player.online_id, room.id), flush=True)
                return 0x90, answer
            if ftype == 17:
                # Only whole rooms that fit in one answer, and the count says how many.
                listed = []
                size = 4
                for room in self.rooms.values():
                    owner = room.members[room.owner][0].online_id
                    entry = struct.pack(">Q", room.id) + owner.encode()[:16].ljust(16, b"\0")
                    entry += struct.pack(">BB", len(room.members), room.slots) + room.flags
                    entry += struct.pack(">H", len(room.external)) + room.external
                    if size + len(entry) > MAX_REPLY:
                        break
                    listed.append(entry)
                    size += len(entry)
                return 0x91, struct.pack(">HH", 0, len(listed)) + b"".join(listed)
            if ftype not in (18, 19, 20, 21, 22) or len(body) < 8:
                return None
            room = self.rooms.get(struct.unpack(">Q", body[:8])[0])
            if room is None:
                return self.refuse(4)
            if ftype == 18:
                parts = blocks(body, 8, 1)
                if parts is None:
                    return self.refuse(1)
                if self.member_of(room, player):
                    return self.refuse(1)
                if len(room.members) >= room.slots:
                    return self.refuse(3)
                answer = self.entered(room, player, parts[0], pushes, created=False)
                if answer is None:
                    return self.refuse(1)
                print("ubra_relay: %s joined room %u" % (player.online_id, room.id), flush=True)
                return 0x90, answer
            own = self.member_of(room, player)
            if not own:
                return self.refuse(4)
            if ftype == 19:
                self.leave(room, player, pushes)
                return 0x93, b""
            if ftype == 20 and len(body) >= 11:
                kind, n = body[8], struct.unpack(">H", body[9:11])[0]
                data = body[11:11 + n]
                if kind == 0:
                    room.external = data
                elif kind == 1:
                    room.internal = data
                elif kind == 2 and len(data) == 4:
                    room.flags = data
                for other in self.others(room, player):
                    pushes.append((other, 0xA3, body[:11] + data))
                return 0x93, b""
            if ftype == 21 and len(body) >= 12:
                dest, n = struct.unpack(">HH", body[8:12])
                push = body[:8] + struct.pack(">HHH", own, dest, n) + body[12:12 + n]
                for member_id, (p, _) in room.members.items():
                    if p is not player and (dest == 0 or dest == member_id):
                        pushes.append((p, 0xA4, push))
                return 0x93, b""
            if ftype == 22 and len(body) >= 10:
                target = struct.unpack(">H", body[8:10])[0]
                if own != room.owner:
                    return self.refuse(2)
                if target not in room.members or target == own:
                    return self.refuse(4)
                kicked = room.members[target][0]
                pushes.append((kicked, 0xA5, body[:8]))
                self.leave(room, kicked, pushes)
                return 0x93, b""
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
    ap.add_argument("--fake-member-address", action="store_true",
                    help="report every room member at 127.0.0.1:9, where nobody answers")
    ap.add_argument("--cut", type=int, default=None, help="cut every answer's payload after this many bytes")
    ap.add_argument("--raise-in", type=int, default=None, metavar="TYPE",
                    help="tests: the handler of requests of this type raises, which ends the session")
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
