"""The guest's module list: the load order vm/setup writes into the base
initramfs, where a module loaded before its dependency fails insmod in
every run."""

import os
import tempfile
import unittest

from fpvm import kernel
from fpvm.proc import Error


def order(wanted, deps, builtin=()):
    return kernel.load_order(wanted, set(deps), lambda n: deps[n], set(builtin))


class LoadOrder(unittest.TestCase):
    def test_orders(self):
        # usbcore's chain as Debian 12's kernel has it, and variations.
        usb = {"usb_common": [], "usbcore": ["usb_common"], "xhci_hcd": ["usbcore"],
               "xhci_pci": ["xhci_hcd", "usbcore"], "ehci_hcd": ["usbcore"],
               "ehci_pci": ["ehci_hcd"], "virtio": [], "virtio_ring": [],
               "virtio_pci": ["virtio", "virtio_ring"]}
        cases = [
            # dependencies missing from the list go in front of their user
            (["xhci_pci"], (), ["usb_common", "usbcore", "xhci_hcd", "xhci_pci"]),
            # a dependency shared by two is loaded once, the list's order kept
            (["ehci_pci", "xhci_pci"], (),
             ["usb_common", "usbcore", "ehci_hcd", "ehci_pci", "xhci_hcd", "xhci_pci"]),
            # a list already in order stays as it is
            (["usb_common", "usbcore", "xhci_hcd"], (), ["usb_common", "usbcore", "xhci_hcd"]),
            # built-in modules are left out, wanted or depended on
            (["virtio", "virtio_ring", "virtio_pci"], ("virtio", "virtio_ring"), ["virtio_pci"]),
            (["xhci_hcd"], ("usbcore",), ["xhci_hcd"]),
        ]
        for wanted, builtin, want in cases:
            with self.subTest(wanted=wanted, builtin=builtin):
                self.assertEqual(order(wanted, usb, builtin), want)

    def test_errors(self):
        with self.assertRaisesRegex(Error, "loop: a -> b -> a"):
            order(["a"], {"a": ["b"], "b": ["a"]})
        with self.assertRaisesRegex(Error, "module c not found"):
            order(["a"], {"a": ["c"]})

    def test_depends_field(self):
        cases = [
            (b"\0license=GPL\0depends=usbcore,usb-common\0intree=Y\0", ["usbcore", "usb_common"]),
            (b"\0depends=\0name=usb_common\0", []),
            (b"\0name=virtio\0", []),
            # a field whose name only ends in "depends" is another field
            (b"\0softdepends=x\0depends=y\0", ["y"]),
        ]
        for data, want in cases:
            with self.subTest(data=data):
                self.assertEqual(kernel.module_depends(data), want)


class OnDemandGroups(unittest.TestCase):
    def test_each_group_loads_only_what_it_adds(self):
        # A kernel package with virtio_net's chain as Debian 12's amd64
        # kernel has it, and one module built in.
        mods = {"virtio": "", "virtio_ring": "", "usb_common": "", "usbcore": "usb-common",
                "usbmon": "usbcore", "failover": "", "net_failover": "failover",
                "virtio_net": "net_failover,virtio,virtio_ring"}
        with tempfile.TemporaryDirectory() as root:
            top = os.path.join(root, "lib", "modules", "6.1.0-1-amd64")
            os.makedirs(os.path.join(top, "kernel"))
            for name, deps in mods.items():
                with open(os.path.join(top, "kernel", name.replace("_", "-") + ".ko"),
                          "wb") as f:
                    f.write(b"\0name=%s\0depends=%s\0" % (name.encode(), deps.encode()))
            with open(os.path.join(top, "modules.builtin"), "w") as f:
                f.write("kernel/drivers/virtio/virtio_ring.ko\n")
            base, groups, builtin = kernel.collect_modules(
                root, ["virtio", "usbcore"],
                {"capture": ["usbmon"], "net": ["failover", "net_failover", "virtio_net"]})
        self.assertEqual([n for n, _ in base], ["virtio", "usb_common", "usbcore"])
        self.assertEqual({g: [n for n, _ in m] for g, m in groups.items()},
                         {"capture": ["usbmon"], "net": ["failover", "net_failover",
                                                         "virtio_net"]})
        self.assertEqual(builtin, [])
        self.assertIn(b"name=virtio_net", dict(groups["net"])["virtio_net"])


if __name__ == "__main__":
    unittest.main()
