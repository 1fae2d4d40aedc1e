<?php
// Chooses the answer to one information block.

declare(strict_types=1);

require_once __DIR__ . '/publish.php';

// What the information block says about the device.
function read_block(string $block): array
{
    $stamp = substr($block, BLOCK_IMAGE_OFFSET + IMAGE_VERSION_OFFSET, 4);
    return [
        'magicOk' => substr($block, 0, strlen(BLOCK_MAGIC)) === BLOCK_MAGIC,
        'hardware' => ord($block[BLOCK_HARDWARE_OFFSET]),
        // Erased flash: no application, so any image is newer.
        'version' => $stamp === ERASED_VERSION ? [0, 0, 0] : decode_version($stamp),
        'application' => holds_application($block),
    ];
}

// The application's first word, its initial stack pointer, is what the boot
// loader checks before it starts the application. The tool writes it last, so
// a run cut short just before it leaves the word erased, the boot loader
// running and the rest of the image in place, version stamp included: such a
// device has no application, whatever its stamp says.
function holds_application(string $block): bool
{
    return substr($block, BLOCK_IMAGE_OFFSET, strlen(ERASED_WORD)) !== ERASED_WORD;
}

// The catalog as one request sees it: the published index when there is one,
// else the catalog itself, read and checked whole for this request. Either
// way a catalog that is wrong is refused before any answer is chosen.
function open_catalog(string $folder): array
{
    $index = published_index($folder);
    return $index !== null ? ['folder' => $folder, 'index' => $index]
        : ['folder' => $folder, 'entries' => load_catalog($folder)];
}

// The newest offer for `hardware` in `catalog`, with its 'version', or null.
function newest_offer(array $catalog, int $hardware): ?array
{
    if (isset($catalog['index'])) {
        return $catalog['index']['newest'][$hardware] ?? null;
    }
    $entry = newest_image($catalog['entries'], $hardware);
    return $entry === null ? null : ['version' => $entry['version'], 'entry' => $entry];
}

// A reply is ['file' => path of a published reply, 'length' => bytes] or
// ['body' => bytes].
function offer_reply(array $catalog, array $offer): array
{
    return isset($offer['entry']) ? ['body' => reply_body(entry_payload($offer['entry']))]
        : ['file' => published_reply($catalog['folder'], $offer), 'length' => $offer['length']];
}

// Returns ['reply' => reply, 'offered' => version or null, 'answer' => text].
// A block that cannot be matched to the catalog gets the no-update package:
// the tool then reports the device's own version and writes nothing, which
// is the safe outcome for a device nobody has published firmware for.
function choose_answer(array $device, array $catalog): array
{
    if (!$device['magicOk']) {
        return stay_answer($device, 'no-update (bad magic)');
    }
    $newest = newest_offer($catalog, $device['hardware']);
    if ($newest === null) {
        return stay_answer($device, 'no-update (unknown hardware)');
    }
    if ($device['application'] && compare_versions($device['version'], $newest['version']) >= 0) {
        return stay_answer($device, 'no-update (up to date)');
    }
    return [
        'reply' => offer_reply($catalog, $newest),
        'offered' => $newest['version'],
        'answer' => 'update',
    ];
}

function stay_answer(array $device, string $answer): array
{
    return ['reply' => ['body' => reply_body(no_update_package($device['version']))], 'offered' => null,
        'answer' => $answer];
}
