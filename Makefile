# Front end of the CMake build. `make test` is what CI runs.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD_FLAGS := -G Ninja -DQN_WERROR=ON

# Debian packages the build, the tests and their real peers need.
DEB_PACKAGES := cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev googletest \
	libbenchmark-dev libssl-dev openssl python3 curl swaks libnet-ssleay-perl ca-certificates \
	help2man \
	qt6-base-dev

.PHONY: deps build test test-release test-asan test-tsan test-shared run install package docs bench smtp-bench clean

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

# Shared libraries with hidden symbols: the installed package and the examples built against it.
test-shared: deps
	cmake -S . -B build-shared $(BUILD_FLAGS) -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
	    -DQN_BUILD_BENCH=OFF -DQN_TEST_FOLDERS=package
	cmake --build build-shared -j $(JOBS)
	ctest --test-dir build-shared --output-on-failure --no-tests=error -j $(JOBS)

test: test-release test-asan test-tsan test-shared

# The sample server on port 2525, storing mail under ./mailbox/. Ctrl-C stops it.
run: build
	@mkdir -p mailbox/RelayQueue
	@echo "Send a test message from another terminal (STARTTLS is required by default):"
	@echo "  printf 'Subject: Hello\\r\\n\\r\\nIt works.\\r\\n' | curl -sS --ssl-reqd -k smtp://127.0.0.1:$(RUN_PORT) --mail-from sender@example.org --mail-rcpt quarntester@example.com -T -"
	@echo "The message lands in ./mailbox/QuarnTester/."
	exec build/bin/qnsmtpd --port $(RUN_PORT) --mailbox ./mailbox --relay ./mailbox/RelayQueue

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
	rm -rf build build-asan build-tsan build-shared
