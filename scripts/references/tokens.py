"""Tiny tokenizers, built with the tokenizers library in the shapes the families publish: the same
kind of model, pre-tokenizer and decoder, the same special tokens where the class or its
processor names them, and a vocabulary of a few hundred pieces at most."""
import json

from tokenizers import Regex, Tokenizer, decoders, normalizers, pre_tokenizers, processors
from tokenizers.models import BPE
from tokenizers.trainers import BpeTrainer
from transformers import LasrTokenizer, TokenizersBackend
from transformers.models.qwen2.tokenization_qwen2 import PRETOKENIZE_REGEX

# Text the tiny vocabularies are learnt from: a few languages, so that pieces of each are there.
CORPUS = [
    "the quick brown fox jumps over the lazy dog and then it rests in the shade",
    "speech recognition turns spoken words into written text for everyone",
    "der schnelle braune fuchs springt über den faulen hund",
    "le renard brun saute par dessus le chien paresseux",
    "el zorro marrón salta sobre el perro perezoso",
    "la volpe marrone salta sopra il cane pigro",
    "Hello, World! Numbers 0 1 2 3 4 5 6 7 8 9.",
]

# The multitask prompt's control tokens, at the ids the published Canary tokenizer gives them.
MULTITASK_CONTROLS = [
    "<unk>", "<|nospeech|>", "<pad>", "<|endoftext|>", "<|startoftranscript|>", "<|pnc|>", "<|nopnc|>",
    "<|startofcontext|>", "<|itn|>", "<|noitn|>", "<|timestamp|>", "<|notimestamp|>", "<|diarize|>",
    "<|nodiarize|>", "<|spkchange|>", "<|audioseparator|>", "<|emo:undefined|>", "<|emo:neutral|>",
    "<|emo:happy|>", "<|emo:sad|>", "<|emo:angry|>", "<|unklang|>", "<|predict_lang|>", "<|nopredict_lang|>",
]

# Canary's 25 languages in the published tokenizer's order (its language tokens run through every
# two-letter ISO 639-1 code; the tiny one keeps only these).
CANARY_LANGUAGES = ["bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr", "de", "el", "hu", "it", "lv", "lt",
                    "mt", "pl", "pt", "ro", "ru", "sk", "sl", "es", "sv", "uk"]

# Cohere ASR's 14 languages, as its processor lists them.
COHERE_LANGUAGES = ["ar", "de", "el", "en", "es", "fr", "it", "ja", "ko", "nl", "pl", "pt", "vi", "zh"]


def _metaspace_bpe(specials: list[str], non_special: set[str], vocab_size: int, byte_fallback: bool,
                   normalizer) -> Tokenizer:
    tok = Tokenizer(BPE(unk_token="<unk>", fuse_unk=True, byte_fallback=byte_fallback))
    tok.normalizer = normalizer
    tok.pre_tokenizer = pre_tokenizers.Metaspace(replacement="▁", prepend_scheme="always", split=True)
    tok.decoder = decoders.Metaspace(replacement="▁", prepend_scheme="always", split=True)
    trainer = BpeTrainer(vocab_size=vocab_size, special_tokens=specials, show_progress=False,
                         initial_alphabet=sorted((set("".join(CORPUS)) - {" "}) | {"▁"}))
    tok.train_from_iterator(CORPUS, trainer=trainer)
    # The trainer marks every listed token special; the published files leave <pad> a plain one.
    for t in tok.get_added_tokens_decoder().values():
        if t.content in non_special:
            t.special = False
    return tok


def multitask(languages: list[str], vocab_size: int) -> Tokenizer:
    """Canary's and Cohere ASR's kind: Metaspace BPE with byte fallback, a right strip and runs of
    spaces made one piece, as the published tokenizer.json has after its character map."""
    specials = MULTITASK_CONTROLS + [f"<|{code}|>" for code in languages]
    norm = normalizers.Sequence([
        normalizers.Strip(left=False, right=True),
        normalizers.Replace(pattern=Regex(" {2,}"), content="▁"),
    ])
    tok = _metaspace_bpe(specials, {"<pad>"}, len(specials) + vocab_size, True, norm)
    tok.post_processor = processors.TemplateProcessing(single="$A", pair="$A $B:1", special_tokens=[])
    return tok


def multitask_backend(tok: Tokenizer) -> TokenizersBackend:
    return TokenizersBackend(tokenizer_object=tok, bos_token="<|startoftranscript|>", eos_token="<|endoftext|>",
                             pad_token="<pad>", unk_token="<unk>", clean_up_tokenization_spaces=False)


def moonshine(vocab_size: int) -> TokenizersBackend:
    """Moonshine's kind: <unk>, <s> and </s> at 0, 1 and 2 (the config's bos 1, eos 2), then BPE."""
    tok = _metaspace_bpe(["<unk>", "<s>", "</s>"], set(), 3 + vocab_size, False, None)
    return TokenizersBackend(tokenizer_object=tok, bos_token="<s>", eos_token="</s>", unk_token="<unk>",
                             pad_token="<unk>", clean_up_tokenization_spaces=False)


def lasr(pieces: int) -> LasrTokenizer:
    """The LASR kind: SentencePiece Unigram, <pad> (the CTC blank) at 0, </s> 1, <unk> 2, then
    "▁" and pieces. The pieces are the BPE trainer's, scored by their rank."""
    bpe = _metaspace_bpe(["<pad>", "</s>", "<unk>"], set(), 3 + pieces, False, None)
    vocab = sorted(bpe.get_vocab().items(), key=lambda kv: kv[1])
    scores = [("<pad>", 0.0), ("</s>", 0.0), ("<unk>", 0.0), ("▁", -2.0)]
    seen = {p for p, _ in scores}
    for piece, rank in vocab:
        if piece not in seen:
            scores.append((piece, -3.0 - 0.01 * rank))
            seen.add(piece)
    return LasrTokenizer(vocab=scores, extra_ids=0)


def qwen2_pieces(pieces: int, corpus: list[str]) -> tuple[dict[str, int], list[tuple[str, str]]]:
    """The vocabulary and merges of Qwen2's kind, learnt from CORPUS and `corpus`: byte-level BPE
    after Qwen2's split and NFC. The family adds its special tokens after these pieces."""
    bpe = Tokenizer(BPE())
    bpe.normalizer = normalizers.NFC()
    bpe.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(PRETOKENIZE_REGEX), behavior="isolated"),
        pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)])
    trainer = BpeTrainer(vocab_size=pieces, show_progress=False, initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    bpe.train_from_iterator(CORPUS + corpus, trainer=trainer)
    model = json.loads(bpe.to_str())["model"]
    merges = [tuple(m) if isinstance(m, list) else tuple(m.split(" ")) for m in model["merges"]]
    return dict(model["vocab"]), merges
