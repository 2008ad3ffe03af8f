# Logs in as the sample account with every mechanism a client may use, on a fresh connection
# each; a refused login is fine, only what reaches the server's log matters.
import smtplib, sys

port = int(sys.argv[1])
for mechanism in ('LOGIN', 'CRAM-MD5', 'PLAIN'):
    with smtplib.SMTP('127.0.0.1', port, local_hostname='client.test', timeout=30) as s:
        s.ehlo()
        s.user, s.password = 'QuarnTester', 'harborlights'
        method = getattr(s, 'auth_' + mechanism.lower().replace('-', '_'))
        try:
            s.auth(mechanism, method, initial_response_ok=mechanism != 'LOGIN')
        except smtplib.SMTPException:
            pass
