#!/usr/bin/env python3
"""Fails when Doxygen found an undocumented class of the server chain (the servers, their
connections and streams, and the errors they raise), or when the main page lost the text of
docs/mainpage.md; prints how many other warnings there are.

    check_warnings.py <warnings file> [<index.html>]
"""
import re
import sys

CHAIN = ["TqnTcpServer", "TqnTcpServerTls", "TqnTcpCommandServer", "TqnSmtpServer",
         "TqnConnection", "TqnUserConnection", "TqnUserConnectionTls", "TqnCommandConnection",
         "TqnSmtpCommandConnection", "TqnNetworkStream", "TqnTlsNetworkStream",
         "EqnTcpServerError", "EqnTcpCommandServerError", "EqnSmtpServerError", "EqnSocketError", "EqnSSPIError"]
chain = re.compile(r"Compound qn::(" + "|".join(CHAIN) + r") is not documented")

with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
    warnings = [line.rstrip() for line in f if "warning:" in line]
undocumented = [w for w in warnings if chain.search(w)]
for w in undocumented:
    print(w)
print(f"docs: {len(warnings)} Doxygen warnings (members without a comment, mostly), "
      f"{len(undocumented)} undocumented classes of the server chain")
main_page_missing = False
if len(sys.argv) > 2:
    with open(sys.argv[2], encoding="utf-8", errors="replace") as f:
        main_page_missing = "classes to start from" not in f.read()
    if main_page_missing:
        print(f"docs: {sys.argv[2]} lacks the main page (docs/mainpage.md is not in the input)")
sys.exit(1 if undocumented or main_page_missing else 0)
