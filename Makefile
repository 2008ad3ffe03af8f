# Front end of the CMake build. `make test` is what CI runs.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD_FLAGS := -G Ninja -DQN_WERROR=ON

# Debian packages, in two lists: what building and running qnsmtpd needs (`make run`), and
# what the tests, the benchmarks and the window add (`make build`, `make test`). `make deps`
# installs both. Postfix is installed unconfigured (no main.cf), so no system-wide instance
# starts: its tests run private ones.
RUN_PACKAGES := cmake ninja-build g++ make pkg-config libssl-dev openssl curl ca-certificates \
	libmicrohttpd-dev libgmime-3.0-dev nlohmann-json3-dev
TEST_PACKAGES := libgtest-dev libgmock-dev googletest libbenchmark-dev python3 swaks \
	libnet-ssleay-perl libauthen-ntlm-perl help2man haproxy postfix \
	qt6-base-dev fonts-dejavu-core clang libclang-rt-dev chromium
DEB_PACKAGES := $(RUN_PACKAGES) $(TEST_PACKAGES)

.PHONY: picture deps deps-run deps-test build test test-release test-asan test-tsan test-shared fuzz-build test-fuzz fuzz soak run install package docs bench bench-quick bench-deps bench-micro smtp-bench clean

RUN_PORT ?= 2525
RUN_HTTP ?= 127.0.0.1:8025

# Installs the packages of $(1) that are missing (as root), or prints the apt-get line to run.
define install_packages
	@missing=$$(for p in $(1); do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -z "$$missing" ]; then exit 0; fi; \
	if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing: $$missing"; \
	    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	else \
	    echo "Missing packages; run as root:"; \
	    case " $$missing " in *" postfix "*) \
	        echo "  echo 'postfix postfix/main_mailer_type select No configuration' | sudo debconf-set-selections";; esac; \
	    echo "  sudo apt-get install -y $$missing"; exit 1; \
	fi
endef

deps-run:
	$(call install_packages,$(RUN_PACKAGES))

deps-test:
	$(call install_packages,$(TEST_PACKAGES))

deps:
	$(call install_packages,$(DEB_PACKAGES))

# Everything: libraries, qnsmtpd, the window, the tests and the benchmarks.
build: deps
	cmake -S . -B build $(BUILD_FLAGS) -DCMAKE_BUILD_TYPE=Release \
	    -DQN_BUILD_TESTS=ON -DQN_BUILD_BENCH=ON -DQN_BUILD_WINDOW=ON
	cmake --build build -j $(JOBS)

test-release: build
	ctest --test-dir build --output-on-failure --no-tests=error -j $(JOBS)

# Address + undefined-behaviour sanitizers over every suite.
test-asan: deps
	cmake -S . -B build-asan $(BUILD_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DQN_SANITIZE=address,undefined -DQN_BUILD_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	    ctest --test-dir build-asan --output-on-failure --no-tests=error -j $(JOBS)

# ThreadSanitizer over the suites that drive the multi-threaded server.
TSAN_SUITES := server;tls;command;smtp;app;window;web;faults
test-tsan: deps
	cmake -S . -B build-tsan $(BUILD_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DQN_SANITIZE=thread -DQN_BUILD_BENCH=OFF "-DQN_TEST_FOLDERS=$(TSAN_SUITES)"
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	    ctest --test-dir build-tsan --output-on-failure --no-tests=error -j $(JOBS)

# Shared libraries with hidden symbols: the installed package and the examples built against it.
test-shared: deps
	cmake -S . -B build-shared $(BUILD_FLAGS) -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
	    -DQN_BUILD_BENCH=OFF -DQN_BUILD_WINDOW=OFF -DQN_TEST_FOLDERS=package
	cmake --build build-shared -j $(JOBS)
	ctest --test-dir build-shared --output-on-failure --no-tests=error -j $(JOBS)

# The libFuzzer targets of fuzz/ (clang, address + undefined-behaviour sanitizers): each replays
# its seed corpus and fuzzes a few seconds, so that none of them rots.
FUZZ_TEST_SECONDS ?= 5
fuzz-build: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	    -DQN_FUZZ=ON -DQN_SANITIZE=address,undefined -DQN_FUZZ_SECONDS=$(FUZZ_TEST_SECONDS)
	cmake --build build-fuzz -j $(JOBS)

test-fuzz: fuzz-build
	ctest --test-dir build-fuzz --output-on-failure --no-tests=error -j $(JOBS)

# Fuzzes every target for FUZZ_SECONDS (default 60) each, one after another, going on from the
# inputs found by earlier runs (build-fuzz/fuzz/long-run/<target>/corpus).
FUZZ_SECONDS ?= 60
fuzz: fuzz-build
	@failed=0; for s in fuzz/*Fuzz.cpp; do \
	    n=$$(basename $$s .cpp); \
	    fuzz/run-target.sh build-fuzz/bin/$$n fuzz/corpus/$$n build-fuzz/fuzz/long-run/$$n $(FUZZ_SECONDS) --keep || failed=1; \
	done; exit $$failed

test: test-release test-asan test-tsan test-fuzz test-shared

# Fault soak of qnsmtpd: SOAK_MINUTES (default 5) of rounds of every fault beside a steady
# stream of messages and a quiet client; prints per fault what it did and that nothing was
# lost, then the figures (peak memory, slowest answer to the quiet client).
SOAK_MINUTES ?= 5
soak: build
	python3 tests/faults/qnsmtpd_faults.py --binary build/bin/qnsmtpd --minutes $(SOAK_MINUTES)

# The sample server on port 2525, storing mail under ./mailbox/, with the web viewer of that mail
# on http://127.0.0.1:8025/. Ctrl-C stops it. Only qnsmtpd
# and the libraries it links are built; a tree that `make build` configured is used as it is,
# a new one is configured without the tests, the benchmarks and the window (and their packages).
run: deps-run
	@if [ ! -f build/CMakeCache.txt ]; then \
	    cmake -S . -B build $(BUILD_FLAGS) -DCMAKE_BUILD_TYPE=Release \
	        -DQN_BUILD_TESTS=OFF -DQN_BUILD_BENCH=OFF -DQN_BUILD_WINDOW=OFF; fi
	cmake --build build -j $(JOBS) --target qnsmtpd
	@mkdir -p mailbox/RelayQueue
	@echo "Send a test message from another terminal (STARTTLS is required by default):"
	@echo "  printf 'Subject: Hello\\r\\n\\r\\nIt works.\\r\\n' | curl -sS --ssl-reqd -k smtp://127.0.0.1:$(RUN_PORT) --mail-from sender@example.org --mail-rcpt quarntester@example.com -T -"
	@echo "The message lands in ./mailbox/QuarnTester/. Logged in, a client may relay (lands in ./mailbox/RelayQueue/):"
	@echo "  printf 'Subject: Hello\\r\\n\\r\\nRelayed.\\r\\n' | curl -sS --ssl-reqd -k smtp://127.0.0.1:$(RUN_PORT) --login-options AUTH=LOGIN --user QuarnTester:harborlights --mail-from quarntester@example.com --mail-rcpt someone@example.org -T -"
	@echo "Watch the mail arrive in a browser: http://$(RUN_HTTP)/  (JSON API: http://$(RUN_HTTP)/api/v1/messages)"
	exec build/bin/qnsmtpd --port $(RUN_PORT) --mailbox ./mailbox --relay ./mailbox/RelayQueue --http $(RUN_HTTP)

# qnsmtpd as a service of this machine: the program, its man page and systemd unit under
# PREFIX, the accounts file in /etc/quarnsmtp/ (kept when it exists), and the library (headers,
# libraries, CMake and pkg-config files). As root it also makes the service user and gives the
# sample account a password of its own, as the Debian package does.
PREFIX ?= /usr/local
install: build
	cmake --install build --prefix $(PREFIX)
	@if [ "$$(id -u)" = 0 ]; then sh build/deploy/debian/postinst configure; \
	else echo "Then, as root: sh build/deploy/debian/postinst configure   (service user, accounts file)"; fi

# Debian packages in build/: qnsmtpd (program, unit, man page, accounts) and libquarnsmtp-dev.
package: build
	cd build && cpack -G DEB

# Reference documentation of the installed headers: build/docs/html/index.html. It fails when a
# class of the server chain has no documentation. Doxygen is not needed by the tests, so it is
# installed here only.
DOCS_PACKAGES := doxygen
docs: build
	@missing=$$(for p in $(DOCS_PACKAGES); do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	    if [ "$$(id -u)" = 0 ]; then \
	        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	    else \
	        echo "Missing packages; run as root:"; echo "  sudo apt-get install -y $$missing"; exit 1; \
	    fi; \
	fi
	cmake -S . -B build
	cmake --build build --target docs

# The README's picture of the window (docs/qnsmtp-sample.png), on Xvfb; as root.
PICTURE_PACKAGES := xvfb xdotool x11-apps x11-utils iproute2
picture: build
	$(call install_packages,$(PICTURE_PACKAGES))
	docs/window_picture.sh build

# Every benchmark of qnsmtpd as one table (bench/run.py, about 10 minutes): qnsmtpd beside a
# private Postfix (as root; in a network namespace of its own), durable intake beside smtp-sink
# and aiosmtpd, STARTTLS load beside a bare OpenSSL loop, 10,000 idle
# connections, 10 MiB messages; appends the table to bench/RESULTS.md. The peers are not needed
# by the tests, so they are installed here only.
BENCH_PACKAGES := postfix python3-aiosmtpd
bench-deps:
	@missing=$$(for p in $(BENCH_PACKAGES); do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	    if [ "$$(id -u)" = 0 ]; then \
	        echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections; \
	        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	    else \
	        echo "Missing packages; run as root:"; echo "  sudo apt-get install -y $$missing"; exit 1; \
	    fi; \
	fi

bench: build bench-deps
	/usr/bin/python3 bench/run.py

# The rows beside Postfix only, shorter runs (a couple of minutes).
bench-quick: build bench-deps
	/usr/bin/python3 bench/run.py --quick

# The Google Benchmark programs of bench/*.cpp (TCP server core and TLS stream beside their peers).
bench-micro: build
	@for b in build/bin/bench_*; do [ -x "$$b" ] && "$$b"; done

# End-to-end SMTP throughput of qnsmtpd beside aiosmtpd (storing with fsync) and postfix's
# smtp-sink under smtp-source load; also checks that no message is lost.
smtp-bench: build bench-deps
	bench/smtp/run.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz build-shared
