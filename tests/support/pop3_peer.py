# A POP3 peer for the X-session tests, on a port the system picks: every
# session greets, takes the login, answers STAT with 7 messages (and UIDL
# with their ids) and logs each command it reads. Arguments: the file that
# gets the port, the log.
import socket, sys, threading
log = open(sys.argv[2], "a", buffering=1)
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(8)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.getsockname()[1]))
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
def serve(conn):
    with conn, conn.makefile("rwb") as io:
        io.write(b"+OK ready\r\n"); io.flush()
        for line in io:
            command = line.split(b" ")[0].strip().decode()
            log.write(command + "\n")
            if command == "STAT":
                io.write(b"+OK 7 700\r\n")
            elif command == "UIDL":
                io.write(b"+OK\r\n" + b"".join(b"%d id%d\r\n" % (n, n) for n in range(1, 8)) + b".\r\n")
            else:
                io.write(b"+OK\r\n")
            io.flush()
            if command == "QUIT":
                return
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
