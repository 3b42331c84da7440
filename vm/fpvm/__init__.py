"""The test VM's harness: the pieces the commands of vm/ (setup, run,
udev-root, system-setup, system-run) are made of, one concern a module.
The commands themselves are in fpvm.commands; vm/init and the other files
that run inside a guest are not Python and stay outside the package."""
