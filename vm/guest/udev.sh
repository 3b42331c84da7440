# Device access through udev rules, for vm/run --udev. vm/udev-root puts
# this file at /fp/udev.sh; vm/guest/init sources it, in place of its chmod step,
# once every emulated device is enumerated (say, fail and DEVNODE_<i> are
# init's).
#
# udevd was not running when the devices appeared, so the kernel is asked to
# send their "add" events again; settle returns once udevd has run the rules
# on all of them. The nodes' modes and groups before and after, and the tags
# of the emulated devices, go to the console as "udev: ..." lines, one per
# node, for the cases to read:
#   udev: EMU<i>|other NODE before|after MODE OWNER:GROUP [tags TAGS]

UDEV_SETTLE_S=30

mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /run || fail "mount /run for udevd"

# This file is sourced: its helpers keep their variables to themselves.
udev_node_name() {
    local k=0
    while [ "$k" -lt "$NDEV" ]; do
        eval "[ \"\$DEVNODE_$k\" = \"\$1\" ]" && echo "EMU$k" && return 0
        k=$((k + 1))
    done
    echo other
}

udev_say_nodes() {
    local n name line
    for n in /dev/bus/usb/*/*; do
        name=$(udev_node_name "$n")
        line="udev: $name $n $1 $(stat -c '%a %U:%G' "$n")"
        if [ "$1" = after ] && [ "$name" != other ]; then
            line="$line tags $(udevadm info --query=property --name="$n" | sed -n 's/^TAGS=//p')"
        fi
        say "$line"
    done
}

udev_say_nodes before
# Daemonized, udevd writes its stderr to /dev/null; to the kernel log its
# errors (an unknown group in a rule, say) reach the console.
SYSTEMD_LOG_TARGET=kmsg systemd-udevd --daemon || fail "systemd-udevd did not start"
say "udev: udevd started"
udevadm trigger --action=add --subsystem-match=usb || fail "udevadm trigger"
udevadm settle --timeout="$UDEV_SETTLE_S" ||
    fail "udev events not settled after $UDEV_SETTLE_S s"
say "udev: settled"
udev_say_nodes after
