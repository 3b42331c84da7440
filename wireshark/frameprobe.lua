-- Wireshark dissector for the bulk protocol of the vendor 0x833C device
-- that frameprobe drives: commands on OUT 0x03, replies on IN 0x82, frames
-- on IN 0x81.
--
-- The device's interface is vendor-specific (class 0xff), and a capture may
-- begin after enumeration or, as QEMU's usb-redir capture, hold no
-- descriptor data at all, so nothing ties its endpoints to it up front. The
-- dissector is therefore a heuristic one on USB bulk, and it claims a
-- device (bus and address) only on evidence of that device: a device
-- descriptor with vendor ID 0x833C, or one of the command words on OUT
-- 0x03. A device whose descriptor names another vendor is never claimed,
-- whatever its bulk traffic looks like.
--
-- Only what the protocol fixes is decoded: the command word and the FFC
-- argument, the frame magic, counter and type. Reply content, the rest of
-- the frame header and the body are shown as bytes. Payloads may be cut
-- short in the capture (QEMU keeps 256 bytes of each), so nothing is read
-- beyond the captured length, and the kind of a transfer is decided on its
-- real length.

local VENDOR_ID = 0x833C
local EP_CMD_OUT = 0x03
local EP_CMD_IN = 0x82
local EP_FRAME_IN = 0x81
local FRAME_HEADER_MIN = 28
local FRAME_MAGIC = 0x1BB1B11B

local COMMANDS = {
    [0x6BB6B66B] = "SETUP_1",
    [0x6BB6B66C] = "SETUP_2",
    [0x6BB6B66F] = "SETUP_3",
    [0x6BB6B672] = "FFC",
    [0x6BB6B673] = "PRE_CAPTURE",
    [0x6BB6B674] = "POST_CAPTURE",
}

local proto = Proto("frameprobe", "frameprobe device protocol")
local f_kind = ProtoField.string("frameprobe.kind", "Kind")
local f_cmd = ProtoField.string("frameprobe.cmd", "Command")
local f_word = ProtoField.uint32("frameprobe.cmd.word", "Command word", base.HEX)
local f_arg = ProtoField.uint32("frameprobe.cmd.arg", "Argument", base.DEC)
local f_cnt = ProtoField.uint32("frameprobe.frame.cnt", "Frame counter", base.DEC)
local f_type = ProtoField.uint8("frameprobe.frame.type", "Frame type", base.DEC)
proto.fields = { f_kind, f_cmd, f_word, f_arg, f_cnt, f_type }

local usb_bus = Field.new("usb.bus_id")
local usb_addr = Field.new("usb.device_address")
local usb_ep = Field.new("usb.endpoint_address")
local usb_urb_type = Field.new("usb.urb_type")
local usb_urb_len = Field.new("usb.urb_len")
local usb_status = Field.new("usb.urb_status")
local usb_vendor = Field.new("usb.idVendor")
local URB_SUBMIT = string.byte("S")
local URB_COMPLETE = string.byte("C")

-- What is known of each device, by "bus.address": a list of
-- { from = frame number, ours = boolean }, in frame order. Entries are made
-- on the first pass only; every later dissection of a packet (Wireshark
-- redissects in any order) looks up the entry in force at its number.
local verdicts = {}

local function device_key()
    local bus, addr = usb_bus(), usb_addr()
    if not bus or not addr then
        return nil
    end
    return tostring(bus.value) .. "." .. tostring(addr.value)
end

local function verdict_at(key, number)
    local found = nil
    for _, v in ipairs(verdicts[key] or {}) do
        if v.from > number then
            break
        end
        found = v.ours
    end
    return found
end

local function learn(pinfo, key, ours)
    if pinfo.visited then
        return
    end
    local list = verdicts[key] or {}
    verdicts[key] = list
    local last = list[#list]
    if last and last.ours == ours then
        return
    end
    list[#list + 1] = { from = pinfo.number, ours = ours }
end

function proto.init()
    verdicts = {}
end

-- Bytes the protocol does not fix, labelled with their real length and
-- what of them the capture holds.
local function add_bytes(tree, tvb, offset, real, label)
    local held = math.max(0, math.min(tvb:len() - offset, real))
    local text = string.format("%s: %d bytes", label, real)
    if held < real then
        text = text .. string.format(" (%d captured)", held)
    end
    if held > 0 then
        local shown = math.min(held, 16)
        text = text .. ": " .. string.lower(tvb(offset, shown):bytes():tohex())
        if shown < real then
            text = text .. "..."
        end
        tree:add(tvb(offset, held), text)
    else
        tree:add(text)
    end
end

local function dissect_command(tvb, tree, real)
    tree:add(f_kind, "command")
    local held = tvb:len()
    local name = "unknown"
    local word = nil
    if held >= 4 then
        word = tvb(0, 4):le_uint()
        if (real == 4 or real == 8) and COMMANDS[word] then
            name = COMMANDS[word]
        end
    end
    tree:add(f_cmd, name)
    local summary = name
    if word then
        tree:add_le(f_word, tvb(0, 4))
        if real == 8 and held >= 8 then
            tree:add_le(f_arg, tvb(4, 4))
            summary = string.format("%s(%u)", name, tvb(4, 4):le_uint())
        end
    end
    if real ~= 4 and real ~= 8 then
        add_bytes(tree, tvb, 0, real, "Command packet of odd length")
    end
    return summary
end

local function dissect_frame_read(tvb, tree, real)
    local held = tvb:len()
    if real < FRAME_HEADER_MIN then
        tree:add(f_kind, "short")
        add_bytes(tree, tvb, 0, real, "Short read")
        return string.format("short %d", real)
    end
    if held < 4 then
        add_bytes(tree, tvb, 0, real, "Read, header not captured")
        return "read, header not captured"
    end
    if tvb(0, 4):le_uint() ~= FRAME_MAGIC then
        tree:add(f_kind, "foreign")
        add_bytes(tree, tvb, 0, real, "Foreign transfer")
        return "foreign"
    end
    tree:add(f_kind, "frame")
    tree:add(tvb(0, 4), "Magic: 1b b1 b1 1b")
    local summary = "frame"
    if held >= 8 then
        tree:add_le(f_cnt, tvb(4, 4))
        summary = string.format("frame cnt=%u", tvb(4, 4):le_uint())
    end
    add_bytes(tree, tvb, 8, 4, "Header bytes 8..11")
    if held >= 13 then
        tree:add(f_type, tvb(12, 1))
        summary = summary .. string.format(" type=%u", tvb(12, 1):uint())
    end
    add_bytes(tree, tvb, 13, FRAME_HEADER_MIN - 13, "Header bytes 13..27")
    add_bytes(tree, tvb, FRAME_HEADER_MIN, real - FRAME_HEADER_MIN, "Body")
    return summary
end

-- The decoded packet, or nil if this packet is not one the protocol
-- describes (another endpoint, a request without data, a failed read).
local function dissect(tvb, pinfo, root)
    local ep, urb_type = usb_ep(), usb_urb_type()
    if not ep then
        return false
    end
    ep = ep.value
    local completion = urb_type and urb_type.value == URB_COMPLETE
    local urb_len = usb_urb_len()
    local real = urb_len and urb_len.value or tvb:reported_len()
    -- A submit's status is usbmon's -EINPROGRESS: only a completion has a
    -- result to show.
    local status = usb_status()
    local failed = completion and status and status.value ~= 0
    if ep == EP_CMD_OUT then
        if completion or tvb:len() == 0 then
            return false
        end
    elseif ep == EP_CMD_IN or ep == EP_FRAME_IN then
        -- A request, or a read that ended without data (timeout, error),
        -- carries nothing of the device's.
        if urb_type and not completion then
            return false
        end
        if failed and tvb:len() == 0 then
            return false
        end
    else
        return false
    end
    local tree = root:add(proto, tvb())
    local summary
    if ep == EP_CMD_OUT then
        summary = dissect_command(tvb, tree, real)
    elseif ep == EP_CMD_IN then
        tree:add(f_kind, "reply")
        add_bytes(tree, tvb, 0, real, "Reply")
        summary = string.format("reply, %d bytes", real)
    else
        summary = dissect_frame_read(tvb, tree, real)
    end
    if failed then
        summary = summary .. string.format(" (status %d)", status.value)
    end
    tree:append_text(": " .. summary)
    pinfo.cols.protocol = "frameprobe"
    pinfo.cols.info = summary
    return true
end

local function is_command(tvb)
    local ep, urb_type = usb_ep(), usb_urb_type()
    if not ep or ep.value ~= EP_CMD_OUT then
        return false
    end
    if urb_type and urb_type.value ~= URB_SUBMIT then
        return false
    end
    local len = tvb:reported_len()
    return (len == 4 or len == 8) and tvb:len() >= 4 and COMMANDS[tvb(0, 4):le_uint()] ~= nil
end

local function heuristic(tvb, pinfo, root)
    local key = device_key()
    if not key then
        return false
    end
    local ours = verdict_at(key, pinfo.number)
    if ours == nil and is_command(tvb) then
        learn(pinfo, key, true)
        ours = true
    end
    if not ours then
        return false
    end
    return dissect(tvb, pinfo, root)
end
proto:register_heuristic("usb.bulk", heuristic)

-- Two things never reach a heuristic dissector on USB bulk, and a
-- post-dissector sees them instead. Device descriptors pass through the USB
-- dissector itself: the vendor ID they carry is noted (address 0 is every
-- device's while it is being enumerated and carries no bulk traffic, so it
-- is never judged). Reads that brought zero bytes have no payload to hand
-- on, yet a zero-length frame read is a short one and a zero-length reply
-- is a reply.
local after = Proto("frameprobe_after", "frameprobe descriptors and empty reads")
local usb_transfer_type = Field.new("usb.transfer_type")
local usb_data_len = Field.new("usb.data_len")
local XFER_BULK = 3

local function empty_read(pinfo)
    local xfer, ep, urb_type = usb_transfer_type(), usb_ep(), usb_urb_type()
    local status, urb_len, data_len = usb_status(), usb_urb_len(), usb_data_len()
    if not (xfer and ep and urb_type and status and urb_len and data_len) then
        return false
    end
    return xfer.value == XFER_BULK and urb_type.value == URB_COMPLETE
        and (ep.value == EP_CMD_IN or ep.value == EP_FRAME_IN)
        and status.value == 0 and urb_len.value == 0 and data_len.value == 0
end

function after.dissector(tvb, pinfo, root)
    local key = device_key()
    if not key then
        return
    end
    local vendor = usb_vendor()
    if vendor then
        if usb_addr().value ~= 0 then
            learn(pinfo, key, vendor.value == VENDOR_ID)
        end
    elseif empty_read(pinfo) and verdict_at(key, pinfo.number) then
        dissect(tvb:range(tvb:len(), 0):tvb(), pinfo, root)
    end
end
register_postdissector(after)
