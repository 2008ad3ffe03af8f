# Two SMTP clients, one after the other: the first sends a message over STARTTLS and quits; the
# second greets, prints READY and stays until the server closes the connection (then CLOSED).
import smtplib, ssl, sys

port = int(sys.argv[1])
context = ssl._create_unverified_context()
with smtplib.SMTP('127.0.0.1', port, local_hostname='client.test', timeout=30) as s:
    s.starttls(context=context)
    s.sendmail('bob@far.example', ['quarntester@example.com'], b'Subject: hello\r\n\r\nHi.\r\n')

s = smtplib.SMTP('127.0.0.1', port, local_hostname='stay.test', timeout=30)
s.ehlo()
print('READY', flush=True)
try:
    while s.sock.recv(1000):
        pass
except OSError:
    pass
print('CLOSED', flush=True)
