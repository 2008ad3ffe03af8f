# Sends N small messages to the sample account in one session: send_messages.py PORT N
import smtplib, sys

with smtplib.SMTP('127.0.0.1', int(sys.argv[1]), local_hostname='client.test', timeout=30) as s:
    for i in range(int(sys.argv[2])):
        s.sendmail('bob@far.example', ['quarntester@example.com'], b'Subject: n\r\n\r\nHi.\r\n')
