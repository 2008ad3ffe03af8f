# Front end of the CMake build. `make test` is what CI runs.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD_FLAGS := -G Ninja -DQN_WERROR=ON

# Debian packages the build, the tests and their real peers need.
DEB_PACKAGES := cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev googletest \
	libbenchmark-dev libssl-dev openssl python3 curl swaks libnet-ssleay-perl ca-certificates \
	qt6-base-dev

.PHONY: deps build test test-release test-asan test-tsan run bench smtp-bench clean

RUN_PORT ?= 2525

deps:
	@missing=$$(for p in $(DEB_PACKAGES); do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -z "$$missing" ]; then exit 0; fi; \
	if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing: $$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	else \
	    echo "Missing packages; run as root:"; \
	    echo "  sudo apt-get install -y $$missing"; exit 1; \
	fi

build: deps
	cmake -S . -B build $(BUILD_FLAGS) -DCMAKE_BUILD_TYPE=Release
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
TSAN_SUITES := server;tls;command;smtp;app
test-tsan: deps
	cmake -S . -B build-tsan $(BUILD_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DQN_SANITIZE=thread -DQN_BUILD_BENCH=OFF "-DQN_TEST_FOLDERS=$(TSAN_SUITES)"
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	    ctest --test-dir build-tsan --output-on-failure --no-tests=error -j $(JOBS)

test: test-release test-asan test-tsan

# The sample server on port 2525, storing mail under ./mailbox/. Ctrl-C stops it.
run: build
	@mkdir -p mailbox/RelayQueue
	@echo "Send a test message from another terminal (STARTTLS is required by default):"
	@echo "  printf 'Subject: Hello\\r\\n\\r\\nIt works.\\r\\n' | curl -sS --ssl-reqd -k smtp://127.0.0.1:$(RUN_PORT) --mail-from sender@example.org --mail-rcpt quarntester@example.com -T -"
	@echo "The message lands in ./mailbox/QuarnTester/."
	exec build/bin/qnsmtpd --port $(RUN_PORT) --mailbox ./mailbox --relay ./mailbox/RelayQueue

bench: build
	@for b in build/bin/bench_*; do [ -x "$$b" ] && "$$b"; done

# End-to-end SMTP throughput of qnsmtpd beside aiosmtpd (storing with fsync) and postfix's
# smtp-sink under smtp-source load; also checks that no message is lost. Its peers are not
# needed by the tests, so they are installed here only.
BENCH_PACKAGES := postfix python3-aiosmtpd
smtp-bench: build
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
	bench/smtp/run.sh

clean:
	rm -rf build build-asan build-tsan
