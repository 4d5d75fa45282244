# Two entry points for a new machine:
#   make run   - install what is missing, build the programs, start the checker in this folder
#   make test  - install what is missing, lint, build, run every test (normal and sanitizer builds)
# and two for installing it:
#   make install [PREFIX=~/.local] - the programs, menu entry and icon (default /usr/local)
#   make deb   - a Debian package of the same, in the build folder
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan

.PHONY: all setup lint configure build build-asan build-tsan run test test-normal test-asan test-tsan bench install deb clean

all: build

setup:
	@bash scripts/setup.sh

# The tree's format (clang-format 14, .clang-format) and each room's includes
# against the table in docs/ARCHITECTURE.md.
lint: setup
	bash scripts/check-format.sh
	/usr/bin/python3 scripts/check-includes.py

configure: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNOSTREL_WERROR=ON >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

build-asan: setup
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DNOSTREL_SANITIZE=ON -DNOSTREL_WERROR=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# ThreadSanitizer: only the threaded tests and what they need.
build-tsan: setup
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNOSTREL_TSAN=ON -DNOSTREL_WERROR=ON >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target messages_test server_test pop3d_server_test socket_connect_test \
		socket_lines_test socket_status_test transfer_test

# Only the two programs that start the checker, not the tests and benchmarks.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target nostrel nostrel-window
	./$(BUILD)/app/nostrel

test-normal: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -LE no-asan

test-tsan: build-tsan
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L threaded

test: lint test-normal test-asan test-tsan

bench: build
	bash bench/run.sh $(BUILD)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

deb: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
