"""The test VM's harness: the pieces the commands of vm/ are made of, one
concern a module. The commands, each an entry point in vm/ calling
fpvm/commands/<name>.py:

  setup         prepares a guest (kernel, base initramfs) and saves it booted
                once per controller, which run restores
  run           runs the tool once in the busybox guest against emulated
                devices (restored from the saved guest, or booted: --cold)
  usb-server    a busybox guest that serves an emulated device with
                usbredirect on its network, standing in for a bench machine
  udev-root     the folder of the guest's systemd-udevd and a rule file, for
                run --udev --extra-root
  system-setup  the booted Debian guest with the tool's package installed
  system-run    runs that Debian guest once against an emulated device

A run of the busybox guest is described once, by a spec.RunSpec that run
and usb-server build from their arguments. vm/guest/init and the other files that
run inside a guest are not Python and stay outside the package."""
