#!/usr/bin/env bash
# End-to-end SMTP throughput of qnsmtpd against two peers measured in the same run:
#   aiosmtpd  - aiosmtpd_peer.py, stores every message as a file with fsync (like qnsmtpd)
#   smtp-sink - postfix's sink, discards everything: a ceiling for the load generator
# The load is postfix's smtp-source. Every server runs on 127.0.0.1 only, is started fresh for
# each measurement and stopped by its process id.
#
# Settings (environment):
#   QNSMTPD=build/bin/qnsmtpd   server under test (built by `make build`)
#   MESSAGES=2000               messages per measurement
#   SESSIONS="20 1"             parallel sessions of smtp-source, one load per value
#   SIZE=4096                   message size in bytes (smtp-source -l)
#   REPEAT=3                    measurements per server and load; the table shows the median
#   SOURCE_OPTS=                extra smtp-source options, e.g. "-d" (reuse the connection)
#   PEER_THREADS=0              aiosmtpd_peer.py --threads (0: store inside the event loop)
#   RUN_TIMEOUT=240             seconds one smtp-source run may take
#   BENCH_TMPDIR=${TMPDIR:-/tmp} where the mailboxes go (should be a real disk, not tmpfs)
# Exit status: 0 done, 1 failure (including lost messages), 2 a required tool is missing.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"

QNSMTPD="${QNSMTPD:-$ROOT/build/bin/qnsmtpd}"
MESSAGES="${MESSAGES:-2000}"
SESSIONS="${SESSIONS:-20 1}"
SIZE="${SIZE:-4096}"
REPEAT="${REPEAT:-3}"
SOURCE_OPTS="${SOURCE_OPTS:-}"
PEER_THREADS="${PEER_THREADS:-0}"
RUN_TIMEOUT="${RUN_TIMEOUT:-240}"
RECIPIENT="quarntester@example.com"
SENDER="sender@example.org"
ACCOUNT_FOLDER="QuarnTester"   # user name of $RECIPIENT in qnsmtpd.ini beside the binary

die() { echo "run.sh: $*" >&2; exit 1; }
missing_tool() {
    echo "run.sh: $1 not found. Install it with:" >&2
    echo "  echo 'postfix postfix/main_mailer_type select No configuration' | debconf-set-selections" >&2
    echo "  DEBIAN_FRONTEND=noninteractive apt-get install -y $2" >&2
    exit 2
}

# --- tools -------------------------------------------------------------------------------
[[ -x "$QNSMTPD" ]] || die "$QNSMTPD is missing; run 'make build' first"
SMTP_SOURCE="$(command -v smtp-source || true)"
[[ -n "$SMTP_SOURCE" ]] || SMTP_SOURCE=/usr/sbin/smtp-source
[[ -x "$SMTP_SOURCE" ]] || missing_tool smtp-source postfix
SMTP_SINK="$(command -v smtp-sink || true)"
[[ -n "$SMTP_SINK" ]] || SMTP_SINK=/usr/sbin/smtp-sink
[[ -x "$SMTP_SINK" ]] || missing_tool smtp-sink postfix
PEER_PYTHON=""
for py in /usr/bin/python3 "$(command -v python3 || true)"; do
    if [[ -n "$py" && -x "$py" ]] && "$py" -c 'import aiosmtpd' 2>/dev/null; then PEER_PYTHON="$py"; break; fi
done
[[ -n "$PEER_PYTHON" ]] || missing_tool "python3 module aiosmtpd" python3-aiosmtpd
PY="$(command -v python3 || echo /usr/bin/python3)"
command -v timeout >/dev/null || die "timeout (coreutils) is missing"
[[ "$MESSAGES" =~ ^[0-9]+$ && "$MESSAGES" -gt 0 ]] || die "MESSAGES must be a positive number"
[[ "$REPEAT" =~ ^[0-9]+$ && "$REPEAT" -gt 0 && "$REPEAT" -le 20 ]] || die "REPEAT must be 1..20"

SINK_USER_OPT=()
[[ "$(id -u)" == 0 ]] && SINK_USER_OPT=(-u nobody)   # smtp-sink refuses to run as root

WORK="$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/qnsmtpd-bench.XXXXXX")"
RESULTS="$WORK/results"
: > "$RESULTS"
SERVER_PID=""

stop_server() {
    [[ -n "$SERVER_PID" ]] || return 0
    local pid="$SERVER_PID"
    SERVER_PID=""
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        echo "run.sh: server $pid did not stop on SIGTERM within 5 s; killing it" >&2
        kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
}
cleanup() {
    local rc=$?
    stop_server
    if [[ $rc -ne 0 && -n "${KEEP_ON_FAILURE:-}" ]]; then
        echo "run.sh: kept $WORK" >&2
    else
        rm -rf "$WORK"
    fi
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
    "$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Waits (at most 10 s) until the server accepts a connection on port $1.
wait_accepting() {
    local port="$1" name="$2" log="$3"
    for _ in $(seq 1 100); do
        if ! kill -0 "$SERVER_PID" 2>/dev/null; then
            echo "run.sh: $name exited before accepting; its output:" >&2
            tail -n 20 "$log" >&2 || true
            SERVER_PID=""
            exit 1
        fi
        if "$PY" -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.5).close()' \
            "$port" 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    echo "run.sh: $name does not accept on 127.0.0.1:$port after 10 s" >&2
    tail -n 20 "$log" >&2 || true
    exit 1
}

# Starts server $1 on port $2 with its files in folder $3 and sets SERVER_PID.
start_server() {
    local name="$1" port="$2" dir="$3"
    mkdir -p "$dir"
    case "$name" in
        qnsmtpd)
            XDG_DATA_HOME="$dir/xdg" HOME="$dir" "$QNSMTPD" --port "$port" --bind 127.0.0.1 --tls none --no-auth \
                --mailbox "$dir/MailBox" --relay "$dir/MailBox/RelayQueue" > "$dir/server.log" 2>&1 &
            ;;
        aiosmtpd)
            "$PEER_PYTHON" "$HERE/aiosmtpd_peer.py" --port "$port" --dir "$dir/MailBox/$ACCOUNT_FOLDER" \
                --threads "$PEER_THREADS" > "$dir/server.log" 2>&1 &
            ;;
        smtp-sink)
            "$SMTP_SINK" "${SINK_USER_OPT[@]}" "127.0.0.1:$port" 256 > "$dir/server.log" 2>&1 &
            ;;
        *) die "unknown server $name" ;;
    esac
    SERVER_PID=$!
    wait_accepting "$port" "$name" "$dir/server.log"
}

count_messages() {
    # A missing folder counts as none stored.
    { find "$1" -maxdepth 1 -type f -name 'MAIL*.MSG' 2>/dev/null || true; } | wc -l
}

# One measurement: server $1, $2 parallel sessions, run number $3.
measure() {
    local name="$1" sessions="$2" run="$3"
    local port dir start end seconds stored
    port="$(free_port)"
    dir="$WORK/$name-s$sessions-r$run"
    start_server "$name" "$port" "$dir"
    start="$(date +%s.%N)"
    # shellcheck disable=SC2086
    if ! timeout "$RUN_TIMEOUT" "$SMTP_SOURCE" $SOURCE_OPTS -s "$sessions" -m "$MESSAGES" -l "$SIZE" \
        -t "$RECIPIENT" -f "$SENDER" "127.0.0.1:$port" > "$dir/source.log" 2>&1; then
        end="$(date +%s.%N)"
        echo "run.sh: smtp-source against $name failed (or took over $RUN_TIMEOUT s):" >&2
        tail -n 20 "$dir/source.log" >&2 || true
        exit 1
    fi
    end="$(date +%s.%N)"
    if grep -qiE 'fatal|error|warning' "$dir/source.log"; then
        echo "run.sh: smtp-source reported problems against $name:" >&2
        tail -n 20 "$dir/source.log" >&2
        exit 1
    fi
    stop_server
    seconds="$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')"
    # Every message that got its 250 must be on disk: the benchmark is a no-loss check as well.
    if [[ "$name" != smtp-sink ]]; then
        stored="$(count_messages "$dir/MailBox/$ACCOUNT_FOLDER")"
        if [[ "$stored" -ne "$MESSAGES" ]]; then
            echo "run.sh: LOST MESSAGES: $name stored $stored of $MESSAGES messages ($sessions sessions)" >&2
            tail -n 20 "$dir/server.log" >&2 || true
            exit 1
        fi
        if [[ "$name" == qnsmtpd ]] && find "$dir/MailBox" -name '.qn-*' | grep -q .; then
            echo "run.sh: qnsmtpd left temporary files behind in $dir/MailBox" >&2
            exit 1
        fi
    fi
    printf '  run %d/%d  %-9s  sessions %-3s  %8s s  %s\n' "$run" "$REPEAT" "$name" "$sessions" "$seconds" \
        "$([[ $name == smtp-sink ]] && echo "(discarded)" || echo "stored $stored/$MESSAGES")"
    echo "$name $sessions $MESSAGES $seconds" >> "$RESULTS"
    rm -rf "$dir"
}

SERVERS=(smtp-sink aiosmtpd qnsmtpd)
echo "qnsmtpd SMTP benchmark: $MESSAGES messages of $SIZE bytes to $RECIPIENT, sessions: $SESSIONS," \
    "$REPEAT run(s) each${SOURCE_OPTS:+, smtp-source $SOURCE_OPTS}"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), mailboxes in $WORK"
for run in $(seq 1 "$REPEAT"); do
    for sessions in $SESSIONS; do
        for name in "${SERVERS[@]}"; do
            measure "$name" "$sessions" "$run"
        done
    done
done

echo
echo "Median of $REPEAT run(s); msgs/s = messages / seconds of the whole smtp-source run."
awk -v servers="${SERVERS[*]}" -v sessions="$SESSIONS" '
    { secs[$1 " " $2] = secs[$1 " " $2] " " $4; msgs[$1 " " $2] = $3 }
    function median(list,    n, a, i, j, t) {
        n = split(list, a, " ")
        for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
        return a[int((n + 1) / 2)]
    }
    END {
        ns = split(servers, sv, " "); nl = split(sessions, ld, " ")
        printf "| %-9s | %8s | %8s | %8s | %9s | %11s | %12s |\n", "server", "sessions", "messages", "seconds", "msgs/s", "vs aiosmtpd", "vs smtp-sink"
        printf "|-----------|---------:|---------:|---------:|----------:|------------:|-------------:|\n"
        for (l = 1; l <= nl; l++) {
            for (s = 1; s <= ns; s++) { k = sv[s] " " ld[l]; sec[k] = median(secs[k]); rate[k] = msgs[k] / sec[k] }
            for (s = 1; s <= ns; s++) {
                k = sv[s] " " ld[l]
                printf "| %-9s | %8s | %8s | %8.3f | %9.1f | %11.2f | %12.2f |\n", sv[s], ld[l], msgs[k], sec[k], rate[k], rate[k] / rate["aiosmtpd " ld[l]], rate[k] / rate["smtp-sink " ld[l]]
            }
        }
    }' "$RESULTS"
