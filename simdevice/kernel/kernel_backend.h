// The device on a real Linux kernel: Debian's armhf kernel under
// qemu-system-arm with nandsim for the NAND flash, real UBI/UBIFS and JFFS2
// volumes, the real mount and UBI tools and the device build's programs. The
// device folder is the same as the simulated device's: each run boots a guest
// with the folder's flash, trees and work folder, runs the program, and writes
// what the device holds afterwards back into the folder.
//
// Chosen by FOTA_DEVICE_BACKEND=kernel or RunOptions::backend; the guest's
// parts come from FOTA_KERNEL_KIT (the Debian packages, unpacked by
// scripts/test-kernel.sh) and the device build (DEVROOT_DEVICE_BIN, which holds
// kernel_guest). FOTA_KERNEL_CPUS is the guest's number of processors
// (default 2). FOTA_KERNEL_PROGRAMS names a folder of the programs as the
// router runs them (the device build's release/): the guest runs those in
// place of the device's programs of the same name. FOTA_KERNEL_NANDSIM adds
// nandsim parameters (its timings:
// access_delay, programm_delay, erase_delay, output_cycle, input_cycle);
// FOTA_KERNEL_CACHE_CUT=MIN[:MAX][:go-on] arms UBI's emulated power cut on
// /cache (after that many UBI header writes it writes nothing more; the
// program is killed then, as by a power cut, or with go-on runs on with
// /cache read-only, as after UBIFS turned read-only on an error; either way
// the run ends as a power cut, and .sim/kernel/cache_cut says it fired);
// FOTA_KERNEL_FLIP=NAME:OFFSET[:BITS],... weakens bits of a raw partition's
// programmed page (physical offset): reads come back corrected (1 bit) or
// uncorrectable (2), until the block is erased.
// After a run, ROOT/.sim/kernel/elapsed holds the program's run time in the
// guest (seconds), console.log the guest's console and dmesg the kernel's log.
#pragma once

#include <string>
#include <vector>

#include "simdevice/device/device.h"

namespace simdevice::kernel {

// Whether runs go to the kernel (FOTA_DEVICE_BACKEND=kernel).
bool selected();

// Runs argv in the device at root on a freshly booted guest. Throws
// DeviceError for what the kernel backend cannot do (a host shell step, a
// named network namespace, flash geometry nandsim lacks). on_start is not
// called: no process on the host stands for the program.
RunResult run(const std::string &root, const std::vector<std::string> &argv, const RunOptions &options);

// The nandsim geometry and partitions of a device folder, as the guest gets
// them ("id_bytes=... parts=... badblocks=..."); throws DeviceError for a
// partition nandsim cannot hold.
std::string nandsim_parameters(const std::string &root);

}  // namespace simdevice::kernel
