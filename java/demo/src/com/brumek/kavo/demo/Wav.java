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
