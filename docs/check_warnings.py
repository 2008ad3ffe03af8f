#!/usr/bin/env python3
"""Fails when Doxygen found an undocumented class of the server chain (the servers, their
connections and streams, and the errors they raise); prints how many other warnings there are."""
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
sys.exit(1 if undocumented else 0)
