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
        'applicationHead' => substr($block, BLOCK_IMAGE_OFFSET, BLOCK_APPLICATION_HEAD_LENGTH),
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
    if (is_current($device, $catalog, $newest)) {
        return stay_answer($device, 'no-update (up to date)');
    }
    return [
        'reply' => offer_reply($catalog, $newest),
        'offered' => $newest['version'],
        'answer' => 'update',
    ];
}

// A device is current when it holds an application stamped newer than the
// newest offer, or the newest offer itself: its stamp, and its first bytes as
// the image has them. The tool writes the application's first word last and
// on its own, so a run cut off in that write leaves the stamp of the new
// version over a word that is neither erased nor the image's, which the boot
// loader starts all the same; only the first bytes tell, and such a device is
// offered the image again, whose next run repairs it.
function is_current(array $device, array $catalog, array $newest): bool
{
    if (!$device['application']) {
        return false;
    }
    $order = compare_versions($device['version'], $newest['version']);
    if ($order !== 0) {
        return $order > 0;
    }
    $head = offer_head($catalog, $newest);
    return substr($device['applicationHead'], 0, strlen($head)) === $head;
}

// The first bytes of the offer's image, as many as the information block
// holds, or the whole image when it is shorter.
function offer_head(array $catalog, array $offer): string
{
    if (isset($offer['entry'])) {
        return (string)file_get_contents($offer['entry']['path'], false, null, 0,
            BLOCK_APPLICATION_HEAD_LENGTH);
    }
    if (!is_string($offer['imageHead'] ?? null)) {
        throw new CatalogError(index_path($catalog['folder']) . ': written by an older make-package;'
            . ' publish the catalog again');
    }
    return (string)hex2bin($offer['imageHead']);
}

function stay_answer(array $device, string $answer): array
{
    return ['reply' => ['body' => reply_body(no_update_package($device['version']))], 'offered' => null,
        'answer' => $answer];
}
