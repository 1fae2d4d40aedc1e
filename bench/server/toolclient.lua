-- wrk script for the update server's load run (scripts/bench-server). Each
-- connection sends the tool's request, byte for byte as recorded, and every
-- reply is checked as the tool reads it: status 200, a Content-Type, the
-- marker, the payload length against the body and the body's length against
-- the published reply's; one reply in CRC_SAMPLE of each thread is also
-- checked by its image's CRC-32. A thread stops after MAX_REPLIES replies.
--   wrk ... -s toolclient.lua URL -- REQUEST_FILE BODY_LENGTH MAX_REPLIES CRC_SAMPLE
-- done() prints one line "bench-json: {...}" with the figures.

local bit = require("bit")

local MARKER = "\176\11\176\11"
local PACKAGE_HEADER = 12
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

local crc_table = {}
for n = 0, 255 do
  local c = n
  for _ = 1, 8 do
    if bit.band(c, 1) == 1 then
      c = bit.bxor(bit.rshift(c, 1), 0xEDB88320)
    else
      c = bit.rshift(c, 1)
    end
  end
  crc_table[n] = c
end

-- The tool's CRC-32 of s[first..last]: reflected 0xEDB88320, register from
-- 0, final xor 0xFFFFFFFF.
local function stick_crc(s, first, last)
  local r = 0
  for i = first, last do
    r = bit.bxor(crc_table[bit.band(bit.bxor(r, s:byte(i)), 0xFF)], bit.rshift(r, 8))
  end
  return bit.tobit(bit.bxor(r, 0xFFFFFFFF))
end

-- The little-endian 32-bit number at s[at..at+3], as bit's signed form.
local function le32(s, at)
  local a, b, c, d = s:byte(at, at + 3)
  return bit.tobit(a + b * 0x100 + c * 0x10000 + d * 0x1000000)
end

function init(args)
  local file = assert(io.open(args[1], "rb"))
  request_bytes = file:read("*a")
  file:close()
  body_length = tonumber(args[2])
  max_replies = tonumber(args[3])
  crc_sample = tonumber(args[4])
  replies, bad, crc_checked, crc_bad = 0, 0, 0, 0
end

function request()
  return request_bytes
end

local function has_content_type(headers)
  for name, _ in pairs(headers) do
    if name:lower() == "content-type" then
      return true
    end
  end
  return false
end

local function reply_good(status, headers, body)
  if status ~= 200 or not has_content_type(headers) or #body ~= body_length
      or body:sub(1, 4) ~= MARKER or le32(body, 5) ~= #body - 8 then
    return false
  end
  if replies % crc_sample == 0 then
    crc_checked = crc_checked + 1
    local image_first = 8 + PACKAGE_HEADER + 1
    if le32(body, 9) ~= #body - 8 - PACKAGE_HEADER
        or stick_crc(body, image_first, #body) ~= le32(body, 17) then
      crc_bad = crc_bad + 1
      return false
    end
  end
  return true
end

function response(status, headers, body)
  replies = replies + 1
  if not reply_good(status, headers, body) then
    bad = bad + 1
  end
  if replies >= max_replies then
    wrk.thread:stop()
  end
end

function done(summary, latency, requests)
  local totals = { replies = 0, bad = 0, crc_checked = 0, crc_bad = 0 }
  for _, thread in ipairs(threads) do
    for name, _ in pairs(totals) do
      totals[name] = totals[name] + thread:get(name)
    end
  end
  local errors = summary.errors
  io.write(string.format(
    'bench-json: {"replies": %d, "bad": %d, "crc_checked": %d, "crc_bad": %d, '
      .. '"connect": %d, "read": %d, "write": %d, "timeout": %d, "duration_us": %d, '
      .. '"p50_us": %d, "p99_us": %d, "max_us": %d}\n',
    totals.replies, totals.bad, totals.crc_checked, totals.crc_bad,
    errors.connect, errors.read, errors.write, errors.timeout, summary.duration,
    latency:percentile(50), latency:percentile(99), latency.max))
end
