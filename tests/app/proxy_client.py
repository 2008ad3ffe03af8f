# Sends one message, first speaking as a balancer would:
#   proxy_client.py PORT none|v1|v2 CLIENT_IP [SOURCE_IP]
# none sends no header (a client behind a real balancer, or one that skips it); SOURCE_IP is
# the local address to connect from.
import smtplib, socket, struct, sys

port, kind, client = int(sys.argv[1]), sys.argv[2], sys.argv[3]
source = (sys.argv[4], 0) if len(sys.argv) > 4 else None


def header():
    if kind == 'v1':
        return ('PROXY TCP4 %s 127.0.0.1 40000 %d\r\n' % (client, port)).encode()
    if kind == 'v2':
        addresses = socket.inet_aton(client) + socket.inet_aton('127.0.0.1') + struct.pack('!HH', 40000, port)
        return b'\r\n\r\n\x00\r\nQUIT\n' + bytes([0x21, 0x11]) + struct.pack('!H', len(addresses)) + addresses
    return b''


class ProxiedSMTP(smtplib.SMTP):
    def _get_socket(self, host, port, timeout):
        sock = socket.create_connection((host, port), timeout, source)
        sock.sendall(header())
        return sock


with ProxiedSMTP('127.0.0.1', port, local_hostname='client.test', timeout=20) as s:
    s.sendmail('bob@far.example', ['quarntester@example.com'], b'Subject: proxied\r\n\r\nHi.\r\n')
print('SENT')
