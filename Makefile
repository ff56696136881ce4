# Front door: every target installs what is missing, configures and builds first.
BUILD ?= build
SAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test test-asan run bench bench-gui bench-recovery fuzz clean sample

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

# The whole suite: unit tests, fixtures made by real drivers, DFTT images, then the same under ASan+UBSan.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-asan

test-asan: deps
	@[ -f $(SAN_BUILD)/build.ninja ] || cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTREL_SANITIZE=ON
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

# Main job on the bundled sample: recover the deleted files of samples/sample-ntfs.img.xz into ./recovered.
run: build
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
