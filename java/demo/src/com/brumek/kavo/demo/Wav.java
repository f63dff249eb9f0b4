package com.brumek.kavo.demo;

import java.io.BufferedOutputStream;
import java.io.Closeable;
import java.io.IOException;
import java.io.OutputStream;
import java.io.RandomAccessFile;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;

/** WAV files of the player's format: 16-bit PCM, interleaved, little-endian. */
final class Wav {
    static final int RATE = 44100;
    static final int CHANNELS = 2;

    private Wav() {
    }

    /**
     * The PCM bytes of a WAV file that is 16-bit PCM at {@code rate} Hz with
     * {@code channels} channels.
     *
     * @throws DemoException (exit code 2) for a missing, unreadable or
     *         unsupported file
     */
    static byte[] readPcm(Path file, int rate, int channels) throws DemoException {
        byte[] bytes;
        try {
            bytes = Files.readAllBytes(file);
        } catch (IOException e) {
            throw new DemoException(2, "cannot read " + file + ": " + e.getMessage());
        }
        ByteBuffer b = ByteBuffer.wrap(bytes).order(ByteOrder.LITTLE_ENDIAN);
        if (bytes.length < 12 || b.getInt(0) != 0x46464952 || b.getInt(8) != 0x45564157)
            throw new DemoException(2, file + " is not a WAV file");
        int format = -1, fileChannels = 0, fileRate = 0, bits = 0;
        int pos = 12;
        while (pos + 8 <= bytes.length) {
            int id = b.getInt(pos);
            long size = b.getInt(pos + 4) & 0xffffffffL;
            int body = pos + 8;
            if (id == 0x20746d66 && size >= 16 && body + 16 <= bytes.length) { // "fmt "
                format = b.getShort(body) & 0xffff;
                fileChannels = b.getShort(body + 2) & 0xffff;
                fileRate = b.getInt(body + 4);
                bits = b.getShort(body + 14) & 0xffff;
            } else if (id == 0x61746164) { // "data"
                if (format != 1 || bits != 16 || fileChannels != channels || fileRate != rate)
                    throw new DemoException(2, file + " is not a WAV of 16-bit PCM, " + channels
                            + " channels, " + rate + " Hz (it has format " + format + ", "
                            + bits + " bits, " + fileChannels + " channels, " + fileRate + " Hz)");
                int end = (int) Math.min(bytes.length, body + size);
                end -= (end - body) % (2 * channels);
                byte[] pcm = new byte[end - body];
                System.arraycopy(bytes, body, pcm, 0, pcm.length);
                return pcm;
            }
            pos = (int) Math.min(Integer.MAX_VALUE, body + size + (size & 1));
        }
        throw new DemoException(2, file + " is not a WAV file: it has no "
                + (format < 0 ? "format" : "data") + " chunk");
    }

    /** A WAV file written block by block; its sizes are set on close. */
    static final class Writer implements Closeable {
        private final Path file;
        private final OutputStream out;
        private long dataBytes;

        Writer(Path file, int rate, int channels) throws IOException {
            this.file = file;
            out = new BufferedOutputStream(Files.newOutputStream(file));
            ByteBuffer h = ByteBuffer.allocate(44).order(ByteOrder.LITTLE_ENDIAN);
            h.putInt(0x46464952).putInt(36).putInt(0x45564157);
            h.putInt(0x20746d66).putInt(16).putShort((short) 1).putShort((short) channels);
            h.putInt(rate).putInt(rate * channels * 2).putShort((short) (channels * 2));
            h.putShort((short) 16).putInt(0x61746164).putInt(0);
            out.write(h.array());
        }

        void write(byte[] pcm, int length) throws IOException {
            out.write(pcm, 0, length);
            dataBytes += length;
        }

        long dataBytes() {
            return dataBytes;
        }

        @Override
        public void close() throws IOException {
            out.close();
            try (RandomAccessFile raf = new RandomAccessFile(file.toFile(), "rw")) {
                ByteBuffer n = ByteBuffer.allocate(4).order(ByteOrder.LITTLE_ENDIAN);
                raf.seek(4);
                raf.write(n.putInt(0, (int) (36 + dataBytes)).array());
                raf.seek(40);
                raf.write(n.putInt(0, (int) dataBytes).array());
            }
        }
    }
}
