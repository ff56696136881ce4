# Front door: every target installs what is missing, configures and builds first.
BUILD ?= build
SAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)

PREFIX ?= /usr/local
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps deps-programs deps-package configure programs build test test-asan run install uninstall package \
	bench bench-gui bench-recovery fuzz clean sample

all: build

deps:
	@bash scripts/install-deps.sh all

deps-programs:
	@bash scripts/install-deps.sh programs

deps-package:
	@bash scripts/install-deps.sh package

# The programs alone (Kestrel, kestrel-cli, wait, player, remover): a first configure leaves the tests
# out, so neither their packages nor their build are needed; a build folder that has them keeps them.
programs: deps-programs
	@[ -f $(BUILD)/build.ninja ] || $(CONFIGURE) -DKESTREL_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS) --target kestrel_programs

# Everything, tests and benchmarks included.
configure: deps
	@grep -qs '^KESTREL_TESTS:BOOL=ON' $(BUILD)/CMakeCache.txt || $(CONFIGURE) -DKESTREL_TESTS=ON

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

# Into $(PREFIX) (default /usr/local; DESTDIR is honoured). `make uninstall` runs the installed remover.
install: programs
	cmake --install $(BUILD) --prefix $(PREFIX)

uninstall:
	@[ -x $(PREFIX)/bin/kestrel-remover ] || { echo "uninstall: no Kestrel in $(PREFIX)" >&2; exit 1; }
	$(PREFIX)/bin/kestrel-remover

# A Debian package (.deb) of the programs in $(BUILD)/, checked by lintian.
package: deps-package programs
	cd $(BUILD) && cpack -G DEB
	lintian --fail-on error --tag-display-limit 0 $(BUILD)/kestrel_$$(sed -n "s/^CMAKE_PROJECT_VERSION:STATIC=//p" $(BUILD)/CMakeCache.txt)_*.deb

# The whole suite: unit tests, fixtures made by real drivers, DFTT images, then the same under ASan+UBSan.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-asan

test-asan: deps
	@[ -f $(SAN_BUILD)/build.ninja ] || cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTREL_SANITIZE=ON
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

# Main job on the bundled sample: recover the deleted files of samples/sample-ntfs.img.xz into ./recovered.
run: programs
	@bash scripts/run-sample.sh $(BUILD)/kestrel-cli

bench: build
	@bash bench/ntfs_quick_vs_fls.sh $(BUILD)/kestrel-cli

# The desktop window under load: the tree rebuild of 1,000,000 records and a live deep scan.
bench-gui: build
	@nice bash bench/gui_responsiveness.sh $(BUILD)

# About 2 GiB recovered through the window's recovery dialog beside kestrel-cli recover (needs root).
bench-recovery: build
	@nice bash bench/recovery_vs_cli.sh $(BUILD)

# The deep scan over about 35 file formats beside PhotoRec (see bench/README.md).
bench-carving: build
	@nice bash bench/carving_formats.sh $(BUILD)/kestrel-cli

fuzz: deps
	@[ -f build-fuzz/build.ninja ] || CXX=clang++ CC=clang cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_FUZZ=ON -DKESTREL_TESTS=OFF
	cmake --build build-fuzz -j $(JOBS)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) build-fuzz
